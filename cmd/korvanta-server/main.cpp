// korvanta-server: the video management server.
#include "run.h"

int main(int argc, char** argv) { return korvanta::server::run(argc, argv); }
