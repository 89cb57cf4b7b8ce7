#pragma once
// Quorvex: keypoints of 3-D scalar volumes. The whole public interface.

#include "quorvex/detect.h"
#include "quorvex/errors.h"
#include "quorvex/keypoint.h"
#include "quorvex/load.h"
#include "quorvex/plane_source.h"
#include "quorvex/progress.h"
#include "quorvex/register.h"
#include "quorvex/version.h"
#include "quorvex/volume.h"
#include "quorvex/whole_file.h"
