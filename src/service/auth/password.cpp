#include "service/auth/password.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <pcre2.h>

#include "response/errors.h"
#include "service/auth/secrets.h"
#include "util/password_policy.h"

namespace kelto::auth {
namespace {

constexpr unsigned long kBcryptCost = 10;
constexpr int kBcryptSaltBytes = 16;
constexpr size_t kBcryptTextLength = 60;

struct CompileContextFree {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeFree>;

Result<CodePtr> compilePolicy() {
  const std::unique_ptr<pcre2_compile_context, CompileContextFree> context(
      pcre2_compile_context_create(nullptr));
  if (!context) return Fail("out of memory compiling the password policy");
  // Explicit, so that "$" tolerates exactly one final LF whatever the library's build default.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int code = 0;
  PCRE2_SIZE offset = 0;
  CodePtr compiled(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPasswordRegex.data()),
                                 kPasswordRegex.size(), PCRE2_UTF | PCRE2_UCP, &code, &offset,
                                 context.get()));
  if (!compiled) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    return Fail(fmt::format("password policy does not compile at {}: {}", offset,
                            reinterpret_cast<const char*>(message)));
  }
  // Where JIT is not available the interpreter gives the same answers, only slower.
  pcre2_jit_compile(compiled.get(), PCRE2_JIT_COMPLETE);
  return compiled;
}

// Compiled once; the compiled pattern is read-only and shared, match data is per call.
const Result<CodePtr>& policy() {
  static const Result<CodePtr> compiled = compilePolicy();
  return compiled;
}

bool matchesPolicy(const pcre2_code* policy, std::string_view password) {
  const std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create_from_pattern(policy, nullptr));
  if (!data) return false;
  const int rc = pcre2_match(policy, reinterpret_cast<PCRE2_SPTR>(password.data()), password.size(),
                             0, 0, data.get(), nullptr);
  // Every negative code is a failure to match: no match, invalid UTF-8, a limit reached.
  return rc >= 0;
}

Result<> checkHashable(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Fail(fmt::format("password is longer than {} bytes", kMaxPasswordBytes));
  }
  if (password.find('\0') != std::string_view::npos) return Fail("password contains a NUL byte");
  return {};
}

// bcrypt of `password` under `setting` (a salt, or a whole stored text to compare with).
std::optional<std::string> bcrypt(const std::string& setting, std::string_view password) {
  // crypt_data is 32 KiB: on the heap, one per call, so that threads never share it.
  const auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (hashed == nullptr) return std::nullopt;
  return std::string(hashed);
}

bool isBcryptAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// "$2a$", "$2b$" or "$2y$", two cost digits, "$", 53 characters of salt and hash. libxcrypt
// would take other texts for other schemes, old DES among them.
bool isBcryptText(std::string_view stored) {
  if (stored.size() != kBcryptTextLength) return false;
  if (!stored.starts_with("$2a$") && !stored.starts_with("$2b$") && !stored.starts_with("$2y$")) {
    return false;
  }
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!is_digit(stored[4]) || !is_digit(stored[5]) || stored[6] != '$') return false;
  const std::string_view rest = stored.substr(7);
  return std::all_of(rest.begin(), rest.end(), isBcryptAlphabet);
}

}  // namespace

Result<> validatePassword(std::string_view password) {
  const Result<CodePtr>& compiled = policy();
  if (!compiled) return Fail(compiled.error());
  // A password the hasher would refuse is the client's fault like any other that breaks the rule.
  if (!matchesPolicy(compiled->get(), password) || !checkHashable(password)) {
    return Fail(ErrInvalidPassword);
  }
  return {};
}

Result<std::string> HashPassword(std::string_view password) {
  if (Result<> hashable = checkHashable(password); !hashable) return Fail(hashable.error());
  const Result<std::string> salt = RandomBytes(kBcryptSaltBytes);
  if (!salt) return Fail(salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, salt->data(), kBcryptSaltBytes, setting,
                       sizeof setting) == nullptr) {
    return Fail(fmt::format("bcrypt salt: {}", std::strerror(errno)));
  }
  std::optional<std::string> hashed = bcrypt(setting, password);
  if (!hashed) return Fail(fmt::format("bcrypt: {}", std::strerror(errno)));
  return std::move(*hashed);
}

bool ComparePassword(std::string_view stored, std::string_view given) {
  if (!isBcryptText(stored) || !checkHashable(given)) return false;
  const std::optional<std::string> hashed = bcrypt(std::string(stored), given);
  return hashed && hashed->size() == stored.size() &&
         CRYPTO_memcmp(hashed->data(), stored.data(), stored.size()) == 0;
}

}  // namespace kelto::auth
