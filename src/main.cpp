// Tavrin Desktop Agent: the start-up sequence on the main thread with the system's pieces.
#include "startup.h"

int main() { return startup::Run(startup::StartupEnv::system()); }
