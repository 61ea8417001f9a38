#include "shell/run.hpp"

int main(int argc, char** argv) {
  corvane::shell::prepare_process();
  corvane::shell::run(argc, argv);
}
