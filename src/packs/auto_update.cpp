#include "packs/auto_update.h"

namespace velna::packs {

framework::runtime::Task<void> auto_update_engine(framework::AppHandle) {
  co_await framework::runtime::sleep(kAutoUpdateDelay);
}

}  // namespace velna::packs
