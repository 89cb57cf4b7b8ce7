// quorvex: keypoints of a 3-D scalar volume. Usage: quorvex [options] INPUT OUTPUT
#include "driver/run.h"

int main(int argc, char** argv)
{
    return quorvex::quorvex_main(argc, argv);
}
