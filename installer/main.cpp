#include "harden.h"
#include "install.h"

int main(void)
{
    HardenProcess();
    return RunInstallation();
}
