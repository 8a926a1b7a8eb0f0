// The main of every test program but those that start ssh (askpass_test_main.cc).
#include "tests/support/test_run.h"

int main(int argc, char** argv) { return tarlume::test::run_all_tests(argc, argv); }
