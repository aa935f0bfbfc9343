#include "service/src/DeviceSchedulerFactory.h"

#include "service/src/DeviceSchedulerSqueeze2.h"

namespace vexa {

// PLACEHOLDER bodies: replaced by the real implementation.
std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createScheduler(const char* name,
                                                                             DeviceSchedulerBase::Reports reports) {
    return name == nullptr ? createDefaultScheduler(std::move(reports))
                           : createScheduler(std::string(name), std::move(reports));
}
std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createScheduler(std::string,
                                                                             DeviceSchedulerBase::Reports reports) {
    return createDefaultScheduler(std::move(reports));
}
std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createDefaultScheduler(
    DeviceSchedulerBase::Reports reports) {
    auto scheduler = std::make_unique<DeviceSchedulerSqueeze2>("DS.Squeeze2", std::move(reports));
    scheduler->start();
    return scheduler;
}

}  // namespace vexa
