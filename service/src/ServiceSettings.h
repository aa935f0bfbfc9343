// Every setting the service reads, one row each: key, type and default (as
// docs/configuration.md writes it). ServiceConfigParser's getters, the check
// of loaded files for unknown keys and the documentation test all read these
// rows, so a key, its type and its default are written here only.
#pragma once

#include "utils/ConfigParser.h"

// ROW(name, key, type, default); members of the scheduler_config elements as
// "scheduler_config[].member".
#define VEXA_SERVICE_SETTINGS(ROW)                                                                \
    ROW(KindlerBootTimeoutSec, "service_settings.kindler_boot_timeout_sec", Integer, "10")        \
    ROW(WaitSecondsBeforeExit, "service_settings.wait_seconds_before_exit", Integer, "-1")        \
    ROW(RestartTerminatedKindler, "service_settings.restart_terminated_kindler", Flag, "true")    \
    ROW(MaxCachedGraphNumber, "service_settings.max_cached_graph_number", Integer, "4")           \
    ROW(MaxInferenceNumber, "service_settings.max_inference_number", Integer, "4")                \
    ROW(MaxGraphNumber, "service_settings.max_graph_number", Integer, "0")                        \
    ROW(ServerMaxTaskNumber, "service_settings.server_max_task_number", Integer, "300")           \
    ROW(ClientMaxTaskNumber, "service_settings.client_max_task_number", Integer, "0")             \
    ROW(MaxPendingGraphDataMb, "service_settings.max_pending_graph_data_mb", Integer, "1024")     \
    ROW(RudoLogLevel, "service_settings.rudo_log_level", Integer, "4")                            \
    ROW(UpdateThermalInterval, "service_settings.update_thermal_interval", Integer, "2000")       \
    ROW(UpdateInferTimeInterval, "service_settings.update_timetaken_interval", Integer, "1000")   \
    ROW(CommonTimeout, "service_settings.common_timeout", Integer, "1")                           \
    ROW(AllocGraphTimeout, "service_settings.alloc_graph_timeout", Integer, "12")                 \
    ROW(EnableAsyncDma, "service_settings.enable_async_dma", Flag, "true")                        \
    ROW(TaskScheduler, "service_settings.task_scheduler", Text, "polling")                        \
    ROW(EnableFakeDevice, "fake_device_settings.enable_fake_device", Flag, "false")               \
    ROW(FakeDeviceNumber, "fake_device_settings.fake_device_number", Integer, "3")                \
    ROW(AllocGraphLatency, "fake_device_settings.alloc_graph_latency", Integer, "5")              \
    ROW(LoadTensorLatency, "fake_device_settings.load_tensor_latency", Integer, "5")              \
    ROW(GetResultLatency, "fake_device_settings.get_result_latency", Integer, "10")               \
    ROW(LatencyStddev, "fake_device_settings.latency_distribution_stddev", Number, "1.0")         \
    ROW(FakeQueueCapacity, "fake_device_settings.queue_capacity", Integer, "10")                  \
    ROW(FakeWaitTimeout, "fake_device_settings.wait_timeout", Integer, "5000")                    \
    ROW(DebugService, "debug_settings.debug_service", Flag, "true")                               \
    ROW(EnableTracer, "debug_settings.enable_tracer", Flag, "false")                              \
    ROW(GraphIdentity, "debug_settings.graph_identity", Text, "hash")                             \
    ROW(TensorContainer, "debug_settings.tensor_container", Text, "default")                      \
    ROW(PrintInterval, "debug_settings.info_printer.print_interval", Integer, "5000")             \
    ROW(FpsBuffer, "debug_settings.info_printer.fps_buffer", Integer, "10000")                    \
    ROW(UtilizeBuffer, "debug_settings.info_printer.utilize_buffer", Integer, "5000")             \
    ROW(PrintClientFps, "debug_settings.info_printer.client_fps", Switch, "off")                  \
    ROW(PrintDeviceFps, "debug_settings.info_printer.device_fps", Switch, "off")                  \
    ROW(PrintServiceFps, "debug_settings.info_printer.service_fps", Switch, "off")                \
    ROW(PrintGraphFps, "debug_settings.info_printer.graph_fps", Switch, "off")                    \
    ROW(PrintDeviceUtilization, "debug_settings.info_printer.device_utilization", Switch, "off")  \
    ROW(PrintMemoryUsage, "debug_settings.info_printer.memory_usage", Switch, "off")              \
    ROW(ClientSnapshotMode, "debug_settings.info_printer.client_snapshot_mode", Text, "none")     \
    ROW(DeviceSnapshotMode, "debug_settings.info_printer.device_snapshot_mode", Text, "none")     \
    ROW(DeviceSnapshotStyle, "debug_settings.info_printer.device_snapshot_style", Text, "table")  \
    ROW(GraphSnapshotMode, "debug_settings.info_printer.graph_snapshot_mode", Text, "none")       \
    ROW(TaskSnapshotMode, "debug_settings.info_printer.task_snapshot_mode", Text, "none")         \
    ROW(DebugMessageDispatcher, "debug_settings.debug_process.message_dispatcher", Switch, "off") \
    ROW(DebugClientManager, "debug_settings.debug_process.client_manager", Switch, "off")         \
    ROW(DebugTaskManager, "debug_settings.debug_process.task_manager", Switch, "off")             \
    ROW(DebugTaskScheduler, "debug_settings.debug_process.task_scheduler", Switch, "off")         \
    ROW(DebugDeviceManager, "debug_settings.debug_process.device_manager", Switch, "off")         \
    ROW(DebugDeviceScheduler, "debug_settings.debug_process.device_scheduler", Switch, "off")     \
    ROW(DebugDevice, "debug_settings.debug_process.device", Switch, "off")                        \
    ROW(DebugDeviceWorkThread, "debug_settings.debug_process.device_work_thread", Switch, "off")  \
    ROW(DebugGraphManager, "debug_settings.debug_process.graph_manager", Switch, "off")           \
    ROW(DebugResultDispatcher, "debug_settings.debug_process.result_dispatcher", Switch, "off")   \
    ROW(DebugChangeOperation, "debug_settings.debug_process.change_operation", Switch, "off")     \
    ROW(DebugGraphMapper, "debug_settings.debug_process.graph_mapper", Switch, "off")             \
    ROW(DebugInfoPrinter, "debug_settings.debug_process.info_printer", Switch, "off")             \
    ROW(UserGroup, "security_settings.user_group", Text, "users")                                 \
    ROW(DeviceVid, "device_settings.device_vid", Hexadecimal, "0xffff")                           \
    ROW(DevicePid, "device_settings.device_pid", Hexadecimal, "0xffff")                           \
    ROW(SchedulerConfig, "scheduler_config", List, "")                                            \
    ROW(Subclass, "scheduler_config[].subclass", Integer, "")                                     \
    ROW(DeviceScheduleInterval, "scheduler_config[].device_schedule_interval", Integer, "5000")   \
    ROW(MaxGraphPerDevice, "scheduler_config[].max_graph_per_device", Integer, "1")               \
    ROW(MaxCycleSwitchOut, "scheduler_config[].max_cycle_switch_out", Integer, "3")               \
    ROW(MaxTaskNumberSwitchOut, "scheduler_config[].max_task_number_switch_out", Integer, "20")   \
    ROW(VmDeviceReserved, "scheduler_config[].vm_device_reserved", Integer, "0")                  \
    ROW(StreamDeviceNumber, "scheduler_config[].stream_device_number", Integer, "0")              \
    ROW(BypassDeviceNumber, "scheduler_config[].bypass_device_number", Integer, "0")              \
    ROW(SgadDeviceNumber, "scheduler_config[].sgad_device_number", Integer, "0")                  \
    ROW(UseSgadByDefault, "scheduler_config[].use_sgad_by_default", Flag, "false")                \
    ROW(GraphTagMap, "scheduler_config[].graph_tag_map", Map, "{}")

namespace vexa {

// Hands the rows of VEXA_SERVICE_SETTINGS to VEXA_SETTINGS_TABLE from utils/ConfigParser.h under
// the names ServiceSetting, kServiceSettings and serviceSetting. This is the only place the row
// list is expanded, so a new setting is added by writing one more ROW above and a getter in
// ServiceConfigParser, without spelling its key, type or default anywhere else. Members of the
// scheduler_config elements stay in the same list, written with their "scheduler_config[]."
// prefix.
VEXA_SETTINGS_TABLE(VEXA_SERVICE_SETTINGS, ServiceSetting, kServiceSettings, serviceSetting)

}  // namespace vexa
