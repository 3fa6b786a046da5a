// Limits of the running process that the programs raise at start. Owns nothing.
#pragma once

class ProcessLimits {
public:
    // Open descriptors: the soft limit is raised to the hard one. Every session holds several
    // sockets (and pipes when its legs splice), so an agent or a Center with many sessions
    // needs all the system lets it have. Left as it is when the limits cannot be read.
    static void raiseDescriptorLimit();
};
