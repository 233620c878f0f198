# Precompiled headers: the standard and library headers that most units include (JSON, asio,
# and for the tests GoogleTest and the HTTPS server) are parsed once per build instead of once
# per unit. One target of each group compiles them, the others reuse its result; a group's
# units therefore share one set of compile definitions.
option(VELNA_PRECOMPILED_HEADERS "precompile the common headers" ON)

# GTK's and WebKit's compile flags carry -pthread, which defines _REENTRANT; a precompiled
# header is only taken by units with the same definitions, so every unit gets it.
add_compile_options(-pthread)

set(VELNA_PCH_COMMON
  <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <expected> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <sstream> <string> <string_view> <thread>
  <vector>
  <nlohmann/json.hpp>
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/io_context.hpp>
  <asio/post.hpp> <asio/steady_timer.hpp> <asio/use_awaitable.hpp>)

# velna_precompile(owner headers...): owner compiles the headers.
function(velna_precompile owner)
  if(VELNA_PRECOMPILED_HEADERS)
    target_precompile_headers(${owner} PRIVATE ${ARGN})
  endif()
endfunction()

# velna_reuse_precompiled(target owner): target's units use owner's precompiled headers.
function(velna_reuse_precompiled target owner)
  if(VELNA_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()
