// Helpers for tests that make a network namespace of their own.
#pragma once

namespace tvx::test {

// Brings the loopback interface of the calling thread's namespace up.
bool BringLoopbackUp();

}  // namespace tvx::test
