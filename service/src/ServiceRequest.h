// One received request on its way through the service, and the owner of
// everything that came with it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "protocol/vexa_message.pb.h"

namespace vexa {

// A request travels from the listen thread through the managers' pools to the
// result dispatcher by unique ownership: each stage moves it to the next, and
// the result dispatcher frees it once the answer is built (or dropped).
// Whoever destroys it, for instance a closure dropped by a stopped pool,
// releases what it still holds:
// - the graph bytes whose address the framing put in
//   create_graph().graph_data_addr(), held by `graphData` (a stage that
//   takes them over moves `graphData` and clears the field);
// - the descriptors received with an infer request (the fd fields of its ION
//   and shared-memory buffers), unless a stage took them over with
//   releaseDescriptors().
// Not thread-safe: one stage at a time holds it.
struct ServiceRequest {
    ServiceRequest(std::unique_ptr<VexaMsgReqBase> msg, int connectionId)
        : message(std::move(msg)), connection(connectionId) {
        if (message) {
            clientId = message->base().client_id();
        }
    }
    ~ServiceRequest();

    ServiceRequest(const ServiceRequest&) = delete;
    ServiceRequest& operator=(const ServiceRequest&) = delete;

    // The caller now owns the descriptors in the infer request's buffers;
    // the fd fields stay readable.
    void releaseDescriptors() { ownsDescriptors_ = false; }
    // Descriptors received with the request that it still owns, and their
    // closing now (their fd fields become -1), for a request refused.
    size_t heldDescriptors() const;
    void closeDescriptors();

    // Never null once constructed from a received frame.
    std::unique_ptr<VexaMsgReqBase> message;
    // The client the request may act for (0: no registered client); set by
    // the message dispatcher after its trust check.
    unsigned long clientId = 0;
    // Connection id the request came in on; answers without a registered
    // client go back there.
    int connection = -1;
    // The connection is closed once the answer to this request has been
    // written (or dropped): the stream cannot be read any further.
    bool closeAfterAnswer = false;
    // Of a create-graph whose graph bytes followed it: their owner (see
    // ReceivedRequest::graph).
    std::shared_ptr<unsigned char> graphData;
    // Of a create-graph refused -125: why the listen thread gave its graph
    // back, if it did; said in the answer.
    VexaGraphGivenBack graphGivenBack = VEXA_GRAPH_NOT_GIVEN_BACK;
    // Counts the request against its connection's share of the managers'
    // queues until it is freed (see RequestAdmission); may be null.
    std::shared_ptr<void> admissionTicket;

private:
    bool ownsDescriptors_ = true;
};

using RequestPtr = std::unique_ptr<ServiceRequest>;

}  // namespace vexa
