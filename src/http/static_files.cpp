/*
 * Turns request paths into file reads and answers with whole file contents held in memory. A
 * handler strips its mount from the request path, normalises the rest with CleanPath and joins it
 * to the root; the reader then opens the file, falling back to a directory's index page. The path
 * actually read comes back with the bytes, because the content type is chosen from it. No state is
 * kept between requests, so each one reads the disk again.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "http/context.h"
#include "http/url.h"

namespace kelto::http {
namespace {

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice. A negative value marks a failed open and is not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ServedFile {
  std::filesystem::path path;  // with "index.html" appended when a directory was named
  std::string content;
};

// A regular file, or the `index.html` of a directory.
std::optional<ServedFile> ReadServedFile(std::filesystem::path path) {
  // Two passes at most: the first may find a directory, the second tries its index.html. If that
  // is a directory as well, the loop ends and the result is empty.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    // Asking the open descriptor rather than the path ties type and size to the very file that is
    // read below.
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    if (S_ISDIR(info.st_mode)) {
      path /= "index.html";
      continue;
    }
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    std::string content(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file shrank after fstat; failing here avoids sending content padded with
      // NUL bytes.
      if (n <= 0) return std::nullopt;
      done += static_cast<size_t>(n);
    }
    return ServedFile{std::move(path), std::move(content)};
  }
  return std::nullopt;
}

// Gives the text after the last dot, as a view into `name`: "a.tar.gz" yields "gz". A dot before
// the last slash belongs to a directory, so "v1.2/readme" yields nothing.
std::string_view Extension(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot + 1);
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

Handler StaticFiles(std::filesystem::path root, StaticOptions options) {
  return [root = std::move(root), options = std::move(options)](Context& ctx) -> Result<> {
    const Method method = ctx.Req().method;
    if (method != Method::kGet && method != Method::kHead) return ctx.Next();
    // The route matched without regard to case, so strip the mount by length.
    std::string_view path = ctx.Path();
    path.remove_prefix(std::min(path.size(), options.mount.size()));
    // CleanPath's result starts with "/", so substr(1) below is valid and leaves a relative path;
    // joining an absolute one would discard `root`. With mount "/assets", "/Assets/css/a.css"
    // becomes "/css/a.css", then "css/a.css" under `root`.
    const std::string relative = CleanPath(path);
    const std::filesystem::path file = root / std::string_view(relative).substr(1);
    std::optional<ServedFile> served = ReadServedFile(file);
    if (!served) {
      // Leave headers set earlier in the chain (CORS) in place.
      ctx.Status(200);
      ctx.Res().body.clear();
      ctx.Res().headers.Remove("Content-Type");
      return ctx.Next();
    }
    ctx.Send(std::move(served->content), ContentTypeFor(served->path.native()));
    if (options.max_age_seconds) {
      ctx.Set("Cache-Control", "public, max-age=" + std::to_string(*options.max_age_seconds));
    }
    return {};
  };
}

// Uses `file` as given, without CleanPath or a root, so the caller decides what may be named. A
// directory is answered with its index.html.
Result<> SendFile(Context& ctx, const std::filesystem::path& file) {
  std::optional<ServedFile> served = ReadServedFile(file);
  if (!served) return Fail(Error::WithStatus(404, "file not found: " + file.string()));
  return ctx.Send(std::move(served->content), ContentTypeFor(served->path.native()));
}

}  // namespace kelto::http
