// The licence texts shown by the client.
#include "client/license.h"

#include <cstdint>

#include "lib/v3.h"
#include "local/options.h"

// Holds the agreement as one constant text and prints either that text or a two-line notice
// pointing to it. The adjacent literals are joined into a single string, so every printed line
// needs its own \n. The header's extern declaration gives this const array external linkage;
// without it the name would be local to this file.
const char kLicenseAgreement[] =
    "TARVEX CLIENT LICENCE AGREEMENT\n"
    "\n"
    "Please read this agreement carefully before you install or run the Tarvex\n"
    "client. By installing or running it you accept the terms below. If you do\n"
    "not accept them, do not install or run the client, and remove every copy\n"
    "of it from your machines.\n"
    "\n"
    "1. Grant. The Tarvex project grants you a free, personal, non-exclusive\n"
    "licence to install and run the client on computers that you own or that\n"
    "you are authorised to use for this purpose, in order to take part in the\n"
    "Tarvex volunteer computing project.\n"
    "\n"
    "2. Restrictions of use. You may not modify, adapt, translate, decompile or\n"
    "disassemble the client or the computation cores it downloads, except as far\n"
    "as the law applicable to you expressly permits. You may not use the client\n"
    "or the cores to return results that were not produced by an unmodified\n"
    "core, nor use them for any purpose other than the Tarvex project. You may\n"
    "not run the client on a computer without the permission of its owner.\n"
    "\n"
    "3. Distribution. You may not sell, rent, lend, sublicense or otherwise\n"
    "distribute the client or the cores, alone or together with other software,\n"
    "on any medium or network, without the prior written permission of the\n"
    "Tarvex project. Pointing others to the project's own download page is\n"
    "always allowed.\n"
    "\n"
    "4. Disclaimer of warranty. THE CLIENT AND THE CORES ARE PROVIDED \"AS IS\",\n"
    "WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED\n"
    "TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND\n"
    "NON-INFRINGEMENT. THE ENTIRE RISK AS TO THEIR QUALITY AND PERFORMANCE, AND\n"
    "AS TO THE EFFECT OF RUNNING THEM ON YOUR COMPUTER, ITS DATA AND ITS POWER\n"
    "USE, IS WITH YOU.\n"
    "\n"
    "5. Limitation of liability. IN NO EVENT SHALL THE TARVEX PROJECT OR ITS\n"
    "CONTRIBUTORS BE LIABLE FOR ANY DAMAGES WHATSOEVER, INCLUDING LOSS OF DATA,\n"
    "LOSS OF PROFITS OR DAMAGE TO HARDWARE, ARISING OUT OF THE USE OF OR THE\n"
    "INABILITY TO USE THE CLIENT OR THE CORES, EVEN IF ADVISED OF THE\n"
    "POSSIBILITY OF SUCH DAMAGES.\n"
    "\n"
    "6. Termination. This licence ends at once if you break any of its terms.\n"
    "You must then stop running the client and destroy every copy of it.\n"
    "\n";

// Reads g_options.program_name, so main sets that first. It runs before ParseArgs, which is why
// the notice also appears when the command line is refused.
void PrintLicenseNotice() {
  // The precision caps the name, which comes from argv[0], at 30 characters: a 40-character name
  // prints its first 30.
  v3Printf("%.30s: Tarvex volunteer computing client, used under licence only.\n",
           g_options.program_name);
  // The second \n leaves an empty line between the notice and whatever is printed next.
  v3Printf("Run \"%.30s -license\" to read the licence agreement.\n\n", g_options.program_name);
}

// The length comes from sizeof, which counts the terminating NUL, hence the - 1: "ab\n" would give
// 4 - 1 = 3. This needs the array definition above; on a pointer, sizeof would give the pointer's
// size instead. The cast matters because a variadic argument is not converted to the width that
// the * precision reads.
void PrintLicenseAgreement() {
  // Printed as data, not as a format: the text may hold any character.
  v3Printf("%.*s", static_cast<uint32_t>(sizeof kLicenseAgreement - 1), kLicenseAgreement);
}
