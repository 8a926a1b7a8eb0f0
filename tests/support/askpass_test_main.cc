// The main of the test programs whose tests start ssh or the askpass client: when ssh
// (or a test) runs this program as SSH_ASKPASS, it is the askpass client, as the
// product's program would be; otherwise it runs the tests as test_main.cc does.
#include "engine/ssh/askpass_client.h"
#include "tests/support/test_run.h"

int main(int argc, char** argv) {
  if (tarlume::askpass_client_requested()) return tarlume::askpass_client_main(argc, argv);
  return tarlume::test::run_all_tests(argc, argv);
}
