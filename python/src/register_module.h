#pragma once
// The registration's calls of _quorvex (register_module.cpp).

#include <pybind11/pybind11.h>

namespace quorvex {

// Adds describe, match, register, resample, write_transform_files,
// registration_keypoints, RegistrationError and DESCRIPTOR_SIZE to `m`.
void bind_register(pybind11::module_& m);

}  // namespace quorvex
