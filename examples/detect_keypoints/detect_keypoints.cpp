// detect_keypoints INPUT OUTPUT
//
// The keypoints of a volume through the quorvex library: opens any input the
// quorvex program reads, finds its keypoints reading it plane by plane (a
// volume of any depth, with no limit on its size), writes them as the program's
// keypoint file, and tells how many each octave gave, how many are maxima
// and, for an image with an affine, where the first one lies in millimetres.

#include <quorvex/quorvex.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: detect_keypoints INPUT OUTPUT\n");
        return 2;
    }
    try {
        const quorvex::OpenedVolume input = quorvex::open_volume(argv[1]);

        quorvex::DetectOptions options;
        options.progress = [](const quorvex::Progress& progress) {
            if (progress.stage == quorvex::Stage::keypoints)
                std::printf("octave %d: %lld keypoints\n", progress.octave,
                            static_cast<long long>(progress.keypoints));
            return true;  // false would stop the run
        };
        const quorvex::Detection found = quorvex::detect(*input.source, options);

        quorvex::write_keypoint_file(argv[2], found.keypoints);

        int maxima = 0;
        for (const quorvex::Keypoint& k : found.keypoints) maxima += k.maximum ? 1 : 0;
        std::printf("%zu keypoints, %d maxima, written to %s\n", found.keypoints.size(), maxima, argv[2]);
        if (input.has_affine && !found.keypoints.empty()) {
            const quorvex::Keypoint& k = found.keypoints.front();
            const double voxel[4] = {k.x, k.y, k.z, 1.0};
            double mm[3] = {0.0, 0.0, 0.0};
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c) mm[r] += input.affine[r][c] * voxel[c];
            std::printf("the first lies at %.3f %.3f %.3f mm\n", mm[0], mm[1], mm[2]);
        }
    } catch (const quorvex::FileError& e) {
        std::fprintf(stderr, "detect_keypoints: %s\n", e.what());  // "PATH: REASON"
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "detect_keypoints: %s\n", e.what());
        return 1;
    }
    return 0;
}
