#ifndef VEXA_PROTOCOL_VEXAERROR_H
#define VEXA_PROTOCOL_VEXAERROR_H

#include <cstdint>
#include <cstring>

namespace vexa {

// Result code of every answer the service gives, of the task-done message and
// of device operations, graph loads and resets inside the service. Shared by the
// service and the client library, which folds them into its public statuses by
// range, so a code must keep exactly the meaning listed here.
//
// Two bands: -1 to -11 are device-layer statuses (the device-access library's
// own statuses pass through unchanged; the service uses -3, -4 and -5 itself),
// -104 to -135 are the service's own failures. 2 is the one positive code.
// On the wire a code travels as the 32-bit two's complement in an unsigned
// field; read it back with static_cast<int32_t>.
enum VexaError : int32_t {
    VEXA_ERROR_GROUP_DEVICE_IN_USE = 2,
    VEXA_ERROR_NONE = 0,
    VEXA_ERROR_OUT_OF_MEMORY = -3,
    VEXA_ERROR_DEVICE_NOT_FOUND = -4,
    VEXA_ERROR_INVALID_PARAMETER = -5,
    VEXA_ERROR_DEVICE_TIMEOUT = -6,
    VEXA_ERROR_ION_IMPORT_FAILED = -104,
    VEXA_ERROR_TENSOR_DESCRIPTOR_MISMATCH = -105,
    VEXA_ERROR_INFERENCE_TIMEOUT = -106,
    VEXA_ERROR_EMPTY_CLIENT_NAME = -107,
    VEXA_ERROR_INVALID_CLIENT = -109,
    VEXA_ERROR_INVALID_GRAPH_PATH = -110,
    VEXA_ERROR_INVALID_GRAPH = -111,
    VEXA_ERROR_INVALID_GRAPH_FORMAT = -112,
    VEXA_ERROR_INVALID_TASK = -114,
    VEXA_ERROR_INVALID_INPUT_BUFFER = -115,
    VEXA_ERROR_INVALID_OUTPUT_BUFFER = -116,
    VEXA_ERROR_INVALID_AUX_BUFFER = -117,
    VEXA_ERROR_MAP_INPUT_FAILED = -118,
    VEXA_ERROR_MAP_OUTPUT_FAILED = -119,
    VEXA_ERROR_MAP_AUX_FAILED = -120,
    VEXA_ERROR_INVALID_GRAPH_DATA = -121,
    VEXA_ERROR_NO_DEVICE_FOR_GRAPH = -122,
    VEXA_ERROR_GRAPH_TOO_LARGE = -123,
    // Also a registration's answer when its user holds its share of the
    // service's connections.
    VEXA_ERROR_TOO_MANY_TASK = -124,
    VEXA_ERROR_TOO_MANY_GRAPH = -125,
    VEXA_ERROR_DEVICE_ERROR = -126,
    VEXA_ERROR_DEVICE_ALREADY_OPENED = -127,
    VEXA_ERROR_DEVICE_NOT_OPENED = -128,
    VEXA_ERROR_NO_GRAPH_ON_DEVICE = -129,
    VEXA_ERROR_CREATE_FAILED = -130,
    VEXA_ERROR_NO_RIGHTS = -131,
    VEXA_ERROR_INVALID_GROUP_TAG = -134,
    VEXA_ERROR_NOT_ENOUGH_DEVICE = -135,
};

// The meaning of a code, for log lines. Never null; a constant text. Codes
// -1 to -11 without a name are device-access library statuses; any other value
// gives "unknown result code". Thread-safe.
inline const char* vexaErrorText(int32_t code) {
    switch (code) {
        case VEXA_ERROR_GROUP_DEVICE_IN_USE:
            return "ungroup refused: a device of the group still holds a graph";
        case VEXA_ERROR_NONE:
            return "success";
        case VEXA_ERROR_OUT_OF_MEMORY:
            return "an allocation in the service failed";
        case VEXA_ERROR_DEVICE_NOT_FOUND:
            return "no device with that id, or the device is not open";
        case VEXA_ERROR_INVALID_PARAMETER:
            return "an argument or a configuration that the device layer cannot use";
        case VEXA_ERROR_DEVICE_TIMEOUT:
            return "device-access library time-out";
        case VEXA_ERROR_ION_IMPORT_FAILED:
            return "a client's ION buffer could not be imported or mapped";
        case VEXA_ERROR_TENSOR_DESCRIPTOR_MISMATCH:
            return "the input tensor descriptor of the graph's input queue has an unexpected length";
        case VEXA_ERROR_INFERENCE_TIMEOUT:
            return "the inference took longer than the device-access library's time-out";
        case VEXA_ERROR_EMPTY_CLIENT_NAME:
            return "register with an empty client name";
        case VEXA_ERROR_INVALID_CLIENT:
            return "the client id is unknown or no longer registered";
        case VEXA_ERROR_INVALID_GRAPH_PATH:
            return "the graph path names no file, or no identity hash can be computed for the graph";
        case VEXA_ERROR_INVALID_GRAPH:
            return "no graph with that id";
        case VEXA_ERROR_INVALID_GRAPH_FORMAT:
            return "the graph's buffer sizes cannot be read from its data";
        case VEXA_ERROR_INVALID_TASK:
            return "no task with that id";
        case VEXA_ERROR_INVALID_INPUT_BUFFER:
            return "the task's input buffer description fails verification";
        case VEXA_ERROR_INVALID_OUTPUT_BUFFER:
            return "the task's output buffer description fails verification";
        case VEXA_ERROR_INVALID_AUX_BUFFER:
            return "the task's auxiliary buffer description fails verification";
        case VEXA_ERROR_MAP_INPUT_FAILED:
            return "the input buffer could not be mapped";
        case VEXA_ERROR_MAP_OUTPUT_FAILED:
            return "the output buffer could not be mapped";
        case VEXA_ERROR_MAP_AUX_FAILED:
            return "the auxiliary buffer could not be mapped";
        case VEXA_ERROR_INVALID_GRAPH_DATA:
            return "the graph to allocate on a device is missing or has no data";
        case VEXA_ERROR_NO_DEVICE_FOR_GRAPH:
            return "no device took the graph";
        case VEXA_ERROR_GRAPH_TOO_LARGE:
            return "the graph needs more device memory than any device has";
        case VEXA_ERROR_TOO_MANY_TASK:
            return "a task limit is reached";
        case VEXA_ERROR_TOO_MANY_GRAPH:
            return "the graph limit is reached";
        case VEXA_ERROR_DEVICE_ERROR:
            return "the device is marked in error, or a device query failed";
        case VEXA_ERROR_DEVICE_ALREADY_OPENED:
            return "open of a device that is already open";
        case VEXA_ERROR_DEVICE_NOT_OPENED:
            return "graph allocation on a device that is not open";
        case VEXA_ERROR_NO_GRAPH_ON_DEVICE:
            return "load or result with no current graph on the device";
        case VEXA_ERROR_CREATE_FAILED:
            return "a task, a group's device manager or a timing array could not be created";
        case VEXA_ERROR_NO_RIGHTS:
            return "the client does not own the graph or the task";
        case VEXA_ERROR_INVALID_GROUP_TAG:
            return "no device group with that tag";
        case VEXA_ERROR_NOT_ENOUGH_DEVICE:
            return "fewer devices are reserved than the group request asks for";
        default:
            break;
    }
    if (code <= -1 && code >= -11) {
        return "device-access library status";
    }
    return "unknown result code";
}

// Whether `code` is one of the codes listed above or a device-layer status of
// -1 to -11: the only codes a client may be answered with.
inline bool isVexaError(int32_t code) {
    return std::strcmp(vexaErrorText(code), vexaErrorText(INT32_MIN)) != 0;
}

}  // namespace vexa

#endif  // VEXA_PROTOCOL_VEXAERROR_H
