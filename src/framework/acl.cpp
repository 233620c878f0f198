#include "framework/acl.h"

#include <algorithm>
#include <cctype>

#include "framework/url.h"

namespace velna::framework {

// Example: pattern "a*c" against "abbc". The "a" matches, the star is recorded with mark=1, and
// each mismatch against "c" moves the mark one character on. The final "c" then matches, so the
// result is true.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the most recent star takes one more text character, and matching resumes
      // just after that star.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

struct UrlPattern {
  std::string_view scheme;
  std::string_view authority;  // host[:port], exactly
  std::string_view path;       // wildcard pattern
};

std::optional<UrlPattern> parse_url_pattern(std::string_view pattern) {
  const auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const auto path_start = pattern.find('/', scheme_end + 3);
  UrlPattern parsed;
  parsed.scheme = pattern.substr(0, scheme_end);
  parsed.authority = pattern.substr(scheme_end + 3, path_start == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : path_start - scheme_end - 3);
  parsed.path =
      path_start == std::string_view::npos ? std::string_view("/") : pattern.substr(path_start);
  // Only the path may hold wildcards; an empty authority or one holding "*" makes the pattern
  // invalid.
  if (parsed.authority.empty() || parsed.authority.find('*') != std::string_view::npos) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

bool valid_url_pattern(std::string_view pattern) {
  return parse_url_pattern(pattern).has_value();
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  auto parsed_pattern = parse_url_pattern(pattern);
  if (!parsed_pattern) return false;
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme != parsed_pattern->scheme) return false;
  // Host names compare without case, and a scheme's default port is the same as none.
  std::ranges::transform(parsed->host, parsed->host.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((parsed->scheme == "https" && parsed->port == 443) ||
      (parsed->scheme == "http" && parsed->port == 80)) {
    parsed->port.reset();
  }
  if (parsed->host_and_port() != parsed_pattern->authority) return false;
  // An address without a path compares as "/", the same default the pattern parser uses.
  const std::string page_path = parsed->path.empty() ? "/" : parsed->path;
  return wildcard_match(parsed_pattern->path, page_path);
}

bool grant_admits(const CommandGrant& grant, const CheckedOrigin& origin) {
  bool window_ok = false;
  for (const auto& pattern : grant.windows) {
    if (wildcard_match(pattern, origin.window_label)) window_ok = true;
  }
  if (!window_ok) return false;
  // A local grant ignores the URL pattern entirely.
  if (grant.context.local) return origin.local;
  return url_pattern_match(grant.context.url_pattern, origin.url);
}

std::optional<std::vector<CommandScope>> check_command(const PermissionTable& table,
                                                       const CommandKey& key,
                                                       const CheckedOrigin& origin) {
  // A denial refuses whenever its context fits, whatever the window label.
  if (auto denied = table.denied_commands.find(key); denied != table.denied_commands.end()) {
    for (const auto& grant : denied->second) {
      const bool context_fits = grant.context.local
                                    ? origin.local
                                    : url_pattern_match(grant.context.url_pattern, origin.url);
      if (context_fits) return std::nullopt;
    }
  }
  auto allowed = table.allowed_commands.find(key);
  if (allowed == table.allowed_commands.end()) return std::nullopt;
  bool admitted = false;
  std::vector<CommandScope> scopes;
  for (const auto& grant : allowed->second) {
    if (!grant_admits(grant, origin)) continue;
    admitted = true;
    if (grant.scope_id) {
      if (auto scope = table.command_scopes.find(*grant.scope_id);
          scope != table.command_scopes.end()) {
        scopes.push_back(scope->second);
      }
    }
  }
  // An admitted command whose grants carry no known scope gets an empty list, which differs from
  // refusal (nullopt).
  if (!admitted) return std::nullopt;
  return scopes;
}

}  // namespace velna::framework
