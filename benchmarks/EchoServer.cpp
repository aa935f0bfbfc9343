/*
 * Serves a baseline echo over a Unix socket. The constructor creates and listens on the socket,
 * then starts one thread that waits on the shared poller in slices of kPollMs and passes each
 * event to handle. Events on the listener accept new connections, which the poller then holds.
 * Events on other connections either close them or call answer, which reads one request frame into
 * the reused request_ and writes one response frame. The destructor raises stopping_, joins the
 * thread and only then closes the listener.
 */
#include "benchmarks/EchoServer.h"

#include <pthread.h>
#include <time.h>

#include <exception>
#include <tuple>

#include "protocol/src/vexa_protocol.h"
#include "utils/ConnectionUDS.h"

namespace bench {

namespace {

constexpr int kPollMs = 100;  // how soon the thread sees a stop
constexpr int kIoTimeoutMs = 10000;

}  // namespace

// poller_ is declared before listener_, so it already exists when its address is passed here; the
// thread starts last, once listen has returned.
EchoServer::EchoServer(const std::string& path) : listener_(std::make_unique<IPC::ConnectionUDS>(&poller_)) {
    // No group change, no mode change: the socket is private to this run.
    listener_->create(path, IPC::AccessAttribute("", "", -1));
    listener_->listen();
    thread_ = std::thread(&EchoServer::serve, this);
}

EchoServer::~EchoServer() {
    stopping_ = true;
    // The loop sees stopping_ after its current wait of at most kPollMs, 100 ms, or after the
    // event it is handling, so the join does not wait for new traffic.
    thread_.join();
    listener_->close();
}

double EchoServer::cpuMicros() {
    clockid_t clock;
    timespec now{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) {
        return -1;
    }
    // Seconds and nanoseconds become microseconds: 2 s and 500000 ns give 2000500.
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void EchoServer::serve() {
    while (!stopping_) {
        IPC::PollEvent event;
        if (poller_.wait(&event, kPollMs)) {
            handle(event);
        }
    }
}

void EchoServer::handle(const IPC::PollEvent& event) {
    if (event.connection == nullptr) {
        return;
    }
    if (event.connection == listener_.get()) {
        if (event.flags & IPC::POLL_READABLE) {
            auto* connection = new IPC::ConnectionUDS(&poller_);
            try {
                connection->setReceiveTimeout(kIoTimeoutMs);
                connection->setSendTimeout(kIoTimeoutMs);
                connection->accept(listener_.get());
            } catch (const std::exception&) {
                // A failed accept leaves this connection unused, so it is deleted here instead of
                // being kept.
                delete connection;
            }
        }
        return;
    }
    // Clients hang up only after their last answer, so nothing is lost by
    // closing without reading, and no failed read is reported.
    const int id = event.connection->getId();
    if ((event.flags & IPC::POLL_HANGUP) || ((event.flags & IPC::POLL_READABLE) && !answer(id))) {
        IPC::ConnectionBase::close(id);
    }
}

bool EchoServer::answer(int id) {
    if (vexa::vexaReceiveReqMessage(id, request_) != 0) {
        return false;
    }
    response_.Clear();
    const int type = request_.base().msg_type();
    response_.mutable_base()->set_msg_type(static_cast<vexa::VexaMsgType>(type + 1));
    response_.mutable_base()->set_client_id(request_.base().client_id());
    response_.set_req_seq_no(request_.req_seq_no());
    response_.set_ret_code(0);
    if (type == vexa::VEXA_MESSAGE_QUERY_STATUS_REQ) {
        response_.mutable_query_status()->set_query_type(request_.query_status().query_type());
    }
    return vexa::vexaSendRspMessage(id, response_) == 0;
}

}  // namespace bench
