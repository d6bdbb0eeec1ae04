#include "app/cmd/run.h"

int main(int argc, char** argv) { return app::cmd::Main(argc, argv); }
