#include "packs/local_engine_status.h"

namespace velna::packs {

framework::runtime::Task<framework::CommandResult> local_engine_status(framework::AppHandle) {
  co_return std::unexpected("the engine pack status is not available yet");
}

}  // namespace velna::packs
