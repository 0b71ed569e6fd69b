// The program that evaluates one proxy auto-configuration script for the
// client, in a process of its own.

#include "kelvo/wpad.h"

// The evaluator runs with a bounded address space: a script that outgrows it
// must meet failed allocations, as in a build without a sanitizer, not a
// sanitizer report that ends the evaluation without an answer.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char *__tsan_default_options() {
  return "allocator_may_return_null=1";
}

int main(int argc, char **argv) {
  return download::MainPacEvaluator(argc, argv);
}
