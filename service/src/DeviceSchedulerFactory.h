// Makes device schedulers by name.
#pragma once

#include <memory>
#include <string>

#include "service/src/DeviceSchedulerBase.h"
#include "service/src/DeviceSchedulerRunner.h"

namespace vexa {

class DeviceSchedulerFactory {
public:
    // The scheduler comes back started. Reports left empty go to the
    // service's own components.
    DeviceSchedulerRunner createScheduler(const char* name, DeviceSchedulerBase::Reports reports = {});
    // Case-insensitive: "tag", "stream", "bypass", "sgad" and "squeeze2"
    // give DS.Tag, DS.Stream, DS.ByPass, DS.SGAD and DS.Squeeze2; any other
    // name gives the default. Never null.
    DeviceSchedulerRunner createScheduler(std::string name, DeviceSchedulerBase::Reports reports = {});
    DeviceSchedulerRunner createDefaultScheduler(DeviceSchedulerBase::Reports reports = {});
};

}  // namespace vexa
