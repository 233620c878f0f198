#include "framework/acl.h"

#include "framework/url.h"

namespace velna::framework {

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
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  const auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const auto path_start = pattern.find('/', scheme_end + 3);
  const std::string_view scheme = pattern.substr(0, scheme_end);
  const std::string_view authority =
      pattern.substr(scheme_end + 3, path_start == std::string_view::npos
                                         ? std::string_view::npos
                                         : path_start - scheme_end - 3);
  const std::string_view path =
      path_start == std::string_view::npos ? std::string_view("/") : pattern.substr(path_start);

  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme != scheme) return false;
  if (parsed->host_and_port() != authority) return false;
  const std::string page_path = parsed->path.empty() ? "/" : parsed->path;
  return wildcard_match(path, page_path);
}

bool grant_admits(const CommandGrant& grant, const CheckedOrigin& origin) {
  bool window_ok = false;
  for (const auto& pattern : grant.windows) {
    if (wildcard_match(pattern, origin.window_label)) window_ok = true;
  }
  if (!window_ok) return false;
  if (grant.context.local) return origin.local;
  return url_pattern_match(grant.context.url_pattern, origin.url);
}

std::optional<std::vector<CommandScope>> check_command(const PermissionTable& table,
                                                       const CommandKey& key,
                                                       const CheckedOrigin& origin) {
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
  if (!admitted) return std::nullopt;
  return scopes;
}

}  // namespace velna::framework
