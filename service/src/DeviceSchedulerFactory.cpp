#include "service/src/DeviceSchedulerFactory.h"

#include <cctype>
#include <utility>

#include "service/src/DeviceSchedulerSqueeze2.h"
#include "utils/Log.h"

namespace vexa {

std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createScheduler(const char* name,
                                                                             DeviceSchedulerBase::Reports reports) {
    return name == nullptr ? createDefaultScheduler(std::move(reports))
                           : createScheduler(std::string(name), std::move(reports));
}

std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createScheduler(std::string name,
                                                                             DeviceSchedulerBase::Reports reports) {
    std::string iname = name;
    for (char& c : iname) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    LOGD("Pass in device scheduler name = %s, iname = %s.", name, iname);
    if (iname == "squeeze2") {
        auto scheduler = std::make_unique<DeviceSchedulerSqueeze2>("DS.Squeeze2", std::move(reports));
        scheduler->start();
        LOGI("Info: ## DeviceSchedulerFacotry ## Created Squeeze Device-Scheduler2.");
        return scheduler;
    }
    if (iname == "tag" || iname == "stream" || iname == "bypass" || iname == "sgad") {
        // Not built yet: the caller treats a missing scheduler as "no such
        // scheduler".
        return nullptr;
    }
    return createDefaultScheduler(std::move(reports));
}

std::unique_ptr<DeviceSchedulerBase> DeviceSchedulerFactory::createDefaultScheduler(
    DeviceSchedulerBase::Reports reports) {
    LOGI("Info: ## DeviceSchedulerFacotry ## Create default scheduler -- SqueezeScheduler");
    auto scheduler = std::make_unique<DeviceSchedulerSqueeze2>("DS.Squeeze2", std::move(reports));
    scheduler->start();
    return scheduler;
}

}  // namespace vexa
