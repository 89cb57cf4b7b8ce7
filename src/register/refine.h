#pragma once
// refine_transform on pyramids already built.

#include "quorvex/register.h"
#include "register/pyramid.h"

namespace quorvex {

// refine_transform with the volumes' pyramids; the moving pyramid gains the
// gradients of the levels it is sampled at. Runs on `team`
// (options.threads is not read).
double refine_with_pyramids(const Pyramid& fixed, Pyramid& moving, double (&affine)[4][4],
                            const RefineOptions& options, ThreadTeam& team);

}  // namespace quorvex
