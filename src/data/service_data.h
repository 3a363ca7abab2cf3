// The service's configuration file and data file, owned together by the
// service and handed to the parts that read or write records: the sync
// engine, the web application and start-up. Tests make their own.
#pragma once

#include "data/app_config.h"
#include "store/store.h"

namespace vl {

struct ServiceData {
  StoreSlot store;
  ConfigFile config{store};
  // Serialises the application settings form's change (which moves files
  // and then saves the configuration): one at a time.
  Mutex settingsChange;
};

}  // namespace vl
