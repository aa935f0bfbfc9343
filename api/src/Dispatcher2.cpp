#include "api/src/Dispatcher2.h"

#include "protocol/src/vexa_protocol.h"

namespace vexa {

// Placeholder bodies: the contract is in the header.

std::shared_ptr<VexaRequest> findRequestInListBySeqNo(unsigned long, std::list<std::shared_ptr<VexaRequest>>&,
                                                      bool) {
    return nullptr;
}

std::shared_ptr<VexaTask> findRequestInListByTaskId(unsigned long, std::list<std::shared_ptr<VexaTask>>&, bool) {
    return nullptr;
}

Dispatcher2::Dispatcher2(std::string& name, long) : name_(name) {}

Dispatcher2::~Dispatcher2() = default;

bool Dispatcher2::init() { return true; }

bool Dispatcher2::connectToService() { return false; }

bool Dispatcher2::sendRequest(std::shared_ptr<VexaRequest>) { return false; }

unsigned int Dispatcher2::getWaitTaskDoneSize() { return 0; }

std::shared_ptr<VexaRequest> Dispatcher2::getRequestBySeqNo(unsigned long) { return nullptr; }

void Dispatcher2::removeRequestBySeqNo(unsigned long) {}

std::shared_ptr<VexaRequest> Dispatcher2::fetchRequestBySeqNo(unsigned long) { return nullptr; }

std::shared_ptr<VexaTask> Dispatcher2::getRequestByTaskId(unsigned long) { return nullptr; }

void Dispatcher2::removeRequestByTaskId(unsigned long) {}

std::shared_ptr<VexaTask> Dispatcher2::fetchRequestByTaskId(unsigned long) { return nullptr; }

void Dispatcher2::updateMaxReceivedTaskId(unsigned long) {}

bool Dispatcher2::verifyTask(unsigned long taskId) const { return taskId <= maxReceivedTaskId_.load(); }

void Dispatcher2::signalAllTasks() {}

void Dispatcher2::waitSenderExit() {}

void Dispatcher2::waitReceiverExit() {}

void Dispatcher2::dump() {}

void Dispatcher2::clearSentList() {}

void Dispatcher2::clearWaitTaskDoneList() {}

void Dispatcher2::clearAllLists() {}

int Dispatcher2::sendMessage(int connectionId, VexaMsgReqBase& message) {
    return vexaSendReqMessage(connectionId, message);
}

int Dispatcher2::receiveMessage(int connectionId, VexaMsgRspBase& message) {
    return vexaReceiveRspMessage(connectionId, message);
}

void Dispatcher2::sendRoutine() {}

void Dispatcher2::receiveRoutine() {}

int Dispatcher2::handleEpollEvents(IPC::ConnectionBase*) { return -1; }

void Dispatcher2::handleResponse(std::shared_ptr<VexaResponse>) {}

void Dispatcher2::handleEvent(std::shared_ptr<VexaEvent>) {}

void Dispatcher2::markDead() { alive_.store(false); }

}  // namespace vexa
