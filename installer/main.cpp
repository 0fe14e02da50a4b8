#include "install.h"

int main(void)
{
    return RunInstallation();
}
