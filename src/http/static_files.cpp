#include "http/static_files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "http/context.h"
#include "http/cookie.h"
#include "http/disk_file.h"
#include "http/file_cache.h"
#include "http/off_loop.h"
#include "http/url.h"
#include "http/validators.h"

namespace kelto::http {
namespace {

namespace fs = std::filesystem;

// A file for one answer: the copy kept in memory, or a version read for this answer alone, whose
// content the answer takes over.
struct Fetched {
  std::string path;  // with "/index.html" appended when a directory was named
  ServedFilePtr kept;
  ServedFile own;

  const ServedFile& File() const { return kept ? *kept : own; }
};

// Gives the text after the last dot, as a view into `name`: "a.tar.gz" yields "gz". A dot before
// the last slash belongs to a directory, so "v1.2/readme" yields nothing.
std::string_view Extension(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot + 1);
}

ServedFile Describe(std::string_view path, const FileStamp& stamp, std::string content) {
  const auto modified = std::chrono::floor<std::chrono::seconds>(stamp.mtime);
  std::optional<std::string> digest =
      stamp.size <= kCachedFileLimit ? ContentETag(content) : std::nullopt;
  return {
      .stamp = stamp,
      .content = std::move(content),
      .content_type = ContentTypeFor(path),
      .etag = digest ? *std::move(digest) : StampETag(stamp.size, stamp.mtime.time_since_epoch()),
      .last_modified = HttpDate(modified),
      .modified = modified};
}

// A write within the clock tick of the one read may leave the modification time as it was: a
// copy of a file so fresh could outlive its content unseen.
bool Settled(const FileStamp& stamp) {
  return Clock::now() - stamp.mtime >= std::chrono::seconds(1);
}

// Reads the file at `path`, blocking, and keeps it in memory when it is small and settled.
std::optional<Fetched> Load(std::string path) {
  std::optional<DiskFile> read = ReadDiskFile(path);
  if (!read) return std::nullopt;
  ServedFile file = Describe(path, read->stamp, std::move(read->content));
  if (file.stamp.size > kCachedFileLimit || !Settled(file.stamp)) {
    return Fetched{.path = std::move(path), .kept = nullptr, .own = std::move(file)};
  }
  auto kept = std::make_shared<const ServedFile>(std::move(file));
  SharedFileCache().Keep(path, kept);
  return Fetched{.path = std::move(path), .kept = std::move(kept), .own = {}};
}

// The file `path` (below `root`, both lexically normal) names as it is now, from memory when the
// copy there still holds; nullopt when there is none. A large file that the request already
// holds is not read: it is answered 304.
std::optional<Fetched> Fetch(const Context& ctx, std::string_view root, const std::string& path,
                             WorkerPool& pool) {
  FileCache& cache = SharedFileCache();
  if (std::optional<FileCache::Seen> seen = cache.Vouched(path)) {
    if (!seen->file) return std::nullopt;
    return Fetched{.path = std::move(seen->located), .kept = std::move(seen->file), .own = {}};
  }
  const std::optional<uint64_t> mark = cache.Watch(root, path);
  const auto vouch = [&](const std::string& located, const ServedFilePtr& file) {
    if (mark) cache.Vouch(path, {.located = located, .file = file}, *mark);
  };
  LocatedFile located = Locate(path);
  std::string located_path = std::move(located.path).native();
  if (!located.stamp) {
    cache.Drop(located_path);
    vouch(located_path, nullptr);
    return std::nullopt;
  }
  if (ServedFilePtr kept = cache.Find(located_path, *located.stamp)) {
    vouch(located_path, kept);
    return Fetched{.path = std::move(located_path), .kept = std::move(kept), .own = {}};
  }
  if (located.stamp->size > kCachedFileLimit) {
    ServedFile unread = Describe(located_path, *located.stamp, {});
    if (NotModified(ctx.Req().headers, unread.etag, unread.modified)) {
      return Fetched{.path = std::move(located_path), .kept = nullptr, .own = std::move(unread)};
    }
  }
  std::optional<Fetched> loaded =
      OffLoop(pool, [&located_path] { return Load(std::move(located_path)); });
  if (loaded && loaded->kept) vouch(loaded->path, loaded->kept);
  return loaded;
}

Result<> Answer(Context& ctx, Fetched fetched, std::string_view cache_control) {
  const ServedFile& file = fetched.File();
  ctx.Set("ETag", file.etag);
  ctx.Set("Last-Modified", file.last_modified);
  if (!cache_control.empty()) ctx.Set("Cache-Control", cache_control);
  if (NotModified(ctx.Req().headers, file.etag, file.modified)) {
    ctx.Status(304);
    ctx.Res().body.clear();
    ctx.Res().headers.Remove("Content-Type");
    return {};
  }
  // A HEAD is answered alike: the engine sends the head, whose Content-Length is the body's.
  return ctx.Send(fetched.kept ? file.content : std::move(fetched.own.content), file.content_type);
}

std::string_view FileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsHashChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The stem ends in '.' or '-' and 8 or more of [A-Za-z0-9_], a digit among them.
bool NameCarriesContentHash(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view stem =
      dot == 0 || dot == std::string_view::npos ? name : name.substr(0, dot);
  size_t start = stem.size();
  bool digit = false;
  while (start > 0 && IsHashChar(stem[start - 1])) {
    --start;
    digit = digit || (stem[start] >= '0' && stem[start] <= '9');
  }
  return digit && stem.size() - start >= 8 && start > 0 &&
         (stem[start - 1] == '.' || stem[start - 1] == '-');
}

}  // namespace

std::string_view ContentTypeFor(std::string_view file_name) {
  // The size must match the number of rows: spare slots would hold empty strings, and a name
  // without an extension would match one and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"webmanifest", "application/manifest+json"},
  }};
  std::string ext(Extension(file_name));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Keys are lower case and `ext` has been lowered, so "LOGO.PNG" finds "png".
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return type;
  }
  return "application/octet-stream";
}

Handler StaticFiles(fs::path root, WorkerPool& pool, StaticOptions options) {
  std::string hashed_cache_control;
  if (options.hashed_max_age_seconds) {
    hashed_cache_control = "public, max-age=" + std::to_string(*options.hashed_max_age_seconds);
  }
  // Lexically normal and without a trailing slash, so that root + "/name" is too.
  std::string normal_root = root.lexically_normal().native();
  while (normal_root.size() > 1 && normal_root.ends_with('/')) normal_root.pop_back();
  return [root = std::move(normal_root), &pool, mount = std::move(options.mount),
          hashed_cache_control = std::move(hashed_cache_control)](Context& ctx) -> Result<> {
    const Method method = ctx.Req().method;
    if (method != Method::kGet && method != Method::kHead) return ctx.Next();
    // The route matched without regard to case, so strip the mount by length.
    std::string_view path = ctx.Path();
    path.remove_prefix(std::min(path.size(), mount.size()));
    std::optional<Fetched> fetched = Fetch(ctx, root, root + CleanPath(path), pool);
    if (!fetched) {
      // Leave headers set earlier in the chain (CORS) in place.
      ctx.Status(200);
      ctx.Res().body.clear();
      ctx.Res().headers.Remove("Content-Type");
      return ctx.Next();
    }
    std::string_view cache_control;
    if (!hashed_cache_control.empty()) {
      cache_control = NameCarriesContentHash(FileName(fetched->path))
                          ? std::string_view(hashed_cache_control)
                          : "no-cache";
    }
    return Answer(ctx, std::move(*fetched), cache_control);
  };
}

Result<> SendFile(Context& ctx, WorkerPool& pool, const fs::path& file,
                  std::string_view cache_control) {
  const fs::path normal = file.lexically_normal();
  std::optional<Fetched> fetched = Fetch(ctx, normal.parent_path().native(), normal.native(), pool);
  if (!fetched) return Fail(Error::WithStatus(404, "file not found: " + file.string()));
  return Answer(ctx, std::move(*fetched), cache_control);
}

}  // namespace kelto::http
