/*
 * Turns a scheduler name into a started DeviceSchedulerRunner. The pointer form sends null to the
 * default and forwards any other name to the string form. That form lowercases the name and scans
 * a fixed table of name, log line and maker; a match is built, started and logged. Anything else
 * falls through to createDefaultScheduler, which starts DS.Squeeze2 the same way.
 */
#include "service/src/DeviceSchedulerFactory.h"

#include <cctype>
#include <utility>

#include "service/src/DeviceSchedulerByPass.h"
#include "service/src/DeviceSchedulerSGAD.h"
#include "service/src/DeviceSchedulerSqueeze2.h"
#include "service/src/DeviceSchedulerStream.h"
#include "service/src/DeviceSchedulerTag.h"
#include "utils/Log.h"

namespace vexa {

DeviceSchedulerRunner DeviceSchedulerFactory::createScheduler(const char* name, DeviceSchedulerBase::Reports reports) {
    // A null name cannot become a std::string, so it goes straight to the default.
    return name == nullptr ? createDefaultScheduler(std::move(reports))
                           : createScheduler(std::string(name), std::move(reports));
}

DeviceSchedulerRunner DeviceSchedulerFactory::createScheduler(std::string name, DeviceSchedulerBase::Reports reports) {
    // A lowercased copy is matched so case never matters, e.g. "ByPass" becomes "bypass"; the cast
    // to unsigned char keeps std::tolower defined for bytes above 127.
    std::string iname = name;
    for (char& c : iname) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    LOGD("Pass in device scheduler name = %s, iname = %s.", name, iname);
    using Reports = DeviceSchedulerBase::Reports;
    struct Kind {
        const char* iname;
        const char* line;
        std::unique_ptr<DeviceSchedulerBase> (*make)(Reports);
    };
    // Built once, on the first call; each captureless lambda converts to the plain function
    // pointer make, and the names are distinct, so at most one entry matches.
    static const Kind kinds[] = {
        {"tag", "Info: ## DeviceSchedulerFacotry ## Created Tag Device-Scheduler.",
         [](Reports r) -> std::unique_ptr<DeviceSchedulerBase> {
             return std::make_unique<DeviceSchedulerTag>("DS.Tag", std::move(r));
         }},
        {"stream", "Info: ## DeviceSchedulerFacotry ## Created Stream Device-Scheduler.",
         [](Reports r) -> std::unique_ptr<DeviceSchedulerBase> {
             return std::make_unique<DeviceSchedulerStream>("DS.Stream", std::move(r));
         }},
        {"bypass", "Info: ## DeviceSchedulerFacotry ## Created ByPass Device-Scheduler.",
         [](Reports r) -> std::unique_ptr<DeviceSchedulerBase> {
             return std::make_unique<DeviceSchedulerByPass>("DS.ByPass", std::move(r));
         }},
        {"sgad", "Info: ## DeviceSchedulerFacotry ## Created SGAD Device-Scheduler.",
         [](Reports r) -> std::unique_ptr<DeviceSchedulerBase> {
             return std::make_unique<DeviceSchedulerSGAD>("DS.SGAD", std::move(r));
         }},
        {"squeeze2", "Info: ## DeviceSchedulerFacotry ## Created Squeeze Device-Scheduler2.",
         [](Reports r) -> std::unique_ptr<DeviceSchedulerBase> {
             return std::make_unique<DeviceSchedulerSqueeze2>("DS.Squeeze2", std::move(r));
         }},
    };
    for (const Kind& kind : kinds) {
        if (iname == kind.iname) {
            // Started only once complete, so no pass meets a half-built object.
            DeviceSchedulerRunner scheduler(kind.make(std::move(reports)));
            scheduler.start();
            LOGI("%s", kind.line);
            return scheduler;
        }
    }
    // No entry matched, e.g. an empty name or "squeeze", so the default is returned, also started.
    return createDefaultScheduler(std::move(reports));
}

DeviceSchedulerRunner DeviceSchedulerFactory::createDefaultScheduler(DeviceSchedulerBase::Reports reports) {
    LOGI("Info: ## DeviceSchedulerFacotry ## Create default scheduler -- SqueezeScheduler");
    DeviceSchedulerRunner scheduler(std::make_unique<DeviceSchedulerSqueeze2>("DS.Squeeze2", std::move(reports)));
    scheduler.start();
    return scheduler;
}

}  // namespace vexa
