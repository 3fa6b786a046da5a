// The state of the control connection, kept by the manager and copied to its stream; the values
// are those the connection panel and the traces have always used.
#pragma once

enum class ControlConnectionState : int { Disconnected = 0, Connecting = 1, Connected = 2 };
