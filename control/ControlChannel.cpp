// The default wiring of the control channel.
#include "control/ControlChannel.h"

#include "control/CControlConManager.h"

ControlChannel* ControlChannel::resolve(ControlChannel* channel) {
    if (channel)
        return channel;
    return CControlConManager::getInstance();
}
