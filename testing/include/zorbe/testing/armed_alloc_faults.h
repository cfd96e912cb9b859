// ArmedAllocFaults: allocation-failure points armed for as long as the object
// lives, and disarmed when it ends however the test does.
//
//   ArmedAllocFaults armed({AllocFault::kDriverTable}, 1);  // the next pass fails
//   ArmedAllocFaults armed({AllocFault::kPark}, 1, 5);      // the sixth pass fails
#ifndef ZORBE_TESTING_ARMED_ALLOC_FAULTS_H_
#define ZORBE_TESTING_ARMED_ALLOC_FAULTS_H_

#include <utility>
#include <vector>

#include "zorbe/platform/alloc_faults.h"

namespace zorbe::testing {

class ArmedAllocFaults {
 public:
  ArmedAllocFaults(std::vector<platform::AllocFault> points, int count, int after = 0) : points_(std::move(points)) {
    for (platform::AllocFault point : points_) platform::inject_alloc_failures(point, count, after);
  }
  ~ArmedAllocFaults() {
    for (platform::AllocFault point : points_) platform::inject_alloc_failures(point, 0);
  }
  ArmedAllocFaults(const ArmedAllocFaults&) = delete;
  ArmedAllocFaults& operator=(const ArmedAllocFaults&) = delete;

 private:
  std::vector<platform::AllocFault> points_;
};

}  // namespace zorbe::testing

#endif  // ZORBE_TESTING_ARMED_ALLOC_FAULTS_H_
