// Makes device schedulers by name.
#pragma once

#include <memory>
#include <string>

#include "service/src/DeviceSchedulerBase.h"

namespace vexa {

class DeviceSchedulerFactory {
public:
    // The scheduler comes back started. Reports left empty go to the
    // service's own components.
    std::unique_ptr<DeviceSchedulerBase> createScheduler(const char* name,
                                                         DeviceSchedulerBase::Reports reports = {});
    // Case-insensitive; an unknown name gives the default. "tag", "stream",
    // "bypass" and "sgad" give null for now (no such scheduler yet).
    std::unique_ptr<DeviceSchedulerBase> createScheduler(std::string name,
                                                         DeviceSchedulerBase::Reports reports = {});
    std::unique_ptr<DeviceSchedulerBase> createDefaultScheduler(DeviceSchedulerBase::Reports reports = {});
};

}  // namespace vexa
