#include "packs/install_task.h"

namespace velna::packs {

framework::CommandResult install_local_engine(const framework::AppHandle&) {
  return std::unexpected("engine pack installs are not available yet");
}

}  // namespace velna::packs
