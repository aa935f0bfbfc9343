// The one place that knows which component of the service talks to which.
#pragma once

namespace vexa {

class ClientManager;
class DeviceManagerCreator;
class GraphManager;
class InfoPrinter;
class MemoryInspector;
class MessageDispatcher;
class ResultDispatcher;
class TaskManager;

// Builds the service's components and hands each the collaborators it uses.
// Each accessor builds its component on the first call (thread-safe; a
// constructor that throws is tried again by the next call) and returns the
// same one afterwards; never null. What a component needs while it is being
// built (the info printer it registers with, the task manager its work
// threads report to) is built before it; every other call between components
// goes through a collaborator that looks its target up when it is called, so
// a component is built only once something reaches it, and the components
// may call each other in both directions without knowing each other.
// Components are destroyed at process exit in the reverse order of their
// construction.
//
// The service's start-up asks for messageDispatcher(), which builds every
// other component; tests ask for the parts they drive.
class ServiceAssembly {
public:
    static InfoPrinter* infoPrinter();
    static DeviceManagerCreator* deviceManagerCreator();
    static ClientManager* clientManager();
    static GraphManager* graphManager();
    static TaskManager* taskManager();
    static ResultDispatcher* resultDispatcher();
    static MemoryInspector* memoryInspector();
    // Builds the device-manager creator, client manager, graph manager, task
    // manager, result dispatcher and memory inspector, in that order (the
    // info printer, and the task manager the work threads report to, come
    // before the creator), inside its own start-up (see MessageDispatcher).
    static MessageDispatcher* messageDispatcher();

    ServiceAssembly() = delete;
};

}  // namespace vexa
