// Per-thread Python settings read by the cuBLASLt layer, under an embedded
// interpreter.
#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include <ATen/ThreadLocalPythonObjects.h>

#include <thread>

#include "capture_warnings.h"
#include "common/states.h"

namespace {

namespace py = pybind11;
using zolvane::testing::errorOf;
using zolvane::utils::getTLSPythonValue;

// Stores Python objects under one thread-local key and reads them back as C++ values through
// getTLSPythonValue, with a live embedded interpreter. The interpreter is started once for the
// suite, and the key is cleared after each test so that no value carries over.
constexpr const char* kKey = "zolvane_test_tls_value";

class TlsSettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { interpreter_ = new py::scoped_interpreter(); }
  static void TearDownTestSuite() {
    delete interpreter_;
    interpreter_ = nullptr;
  }
  // Clearing the key here releases the stored Python reference while the interpreter is still
  // alive; TearDownTestSuite deletes it only after the last test.
  void TearDown() override { at::impl::ThreadLocalPythonObjects::set(kKey, nullptr); }

  // SafePyObject takes over one reference and drops it when destroyed. The caller's object keeps
  // its own, hence the extra inc_ref.
  static void stash(const py::object& value) {
    at::impl::ThreadLocalPythonObjects::set(kKey,
                                            std::make_shared<c10::SafePyObject>(value.inc_ref().ptr(), getPyInterpreter()));
  }

  static py::scoped_interpreter* interpreter_;
};

py::scoped_interpreter* TlsSettings::interpreter_ = nullptr;

TEST_F(TlsSettings, AbsentOrNoneGivesTheDefault) {
  EXPECT_EQ(getTLSPythonValue<int>(kKey, 0, false), 0);
  stash(py::none());
  EXPECT_EQ(getTLSPythonValue<int>(kKey, 3, false), 3);
  // With the last argument true, None comes back as nullopt and the default of 3 is not used.
  EXPECT_EQ(getTLSPythonValue<int>(kKey, 3, true), std::nullopt);
  EXPECT_NE(errorOf([] { getTLSPythonValue<int>(kKey, std::nullopt, false); }).find("TLS object " + std::string(kKey) + " is None"),
            std::string::npos);
}

TEST_F(TlsSettings, ConvertsIntsAndBoolsRefusesFloats) {
  stash(py::int_(2));
  EXPECT_EQ(getTLSPythonValue<int>(kKey, 0, false), 2);
  stash(py::bool_(true));
  EXPECT_EQ(getTLSPythonValue<int>(kKey, 0, false), 1);
  EXPECT_EQ(getTLSPythonValue<bool>(kKey, false, false), true);
  stash(py::float_(1.0));
  EXPECT_THROW(getTLSPythonValue<int>(kKey, 0, false), py::cast_error);
}

TEST_F(TlsSettings, ValuesArePerThread) {
  stash(py::int_(5));
  std::optional<int> seen_elsewhere;
  {
    // Joining while holding the GIL would deadlock if the read in the other thread has to acquire
    // it.
    py::gil_scoped_release release;
    std::thread other([&] { seen_elsewhere = getTLSPythonValue<int>(kKey, 0, false); });
    other.join();
  }
  EXPECT_EQ(seen_elsewhere, 0);
  EXPECT_EQ(getTLSPythonValue<int>(kKey, 0, false), 5);
}

}  // namespace
