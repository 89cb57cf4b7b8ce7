// quorvex-reference: the extractor with every whole-volume pass on its plain
// reference loop, single-threaded. It writes the same bytes as quorvex and
// serves to check that, and as the baseline of the benchmarks.
#include "driver/run.h"

int main(int argc, char** argv)
{
    return quorvex::quorvex_main(argc, argv, true);
}
