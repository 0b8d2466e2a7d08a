// Tavrin Desktop Agent: the start-up sequence on the main thread with the system's pieces.
#include "startup.h"

int main() { return tavrin::startup::Run(tavrin::startup::StartupEnv::system()); }
