// The licence texts: the short notice printed at every start and the full
// agreement printed for -license.
#ifndef TVX_CLIENT_LICENSE_H
#define TVX_CLIENT_LICENSE_H

// The full agreement, as -license prints it.
extern const char kLicenseAgreement[];

// Two lines naming the program (g_options.program_name) and pointing to
// -license.
void PrintLicenseNotice();

// The full agreement on standard output.
void PrintLicenseAgreement();

#endif  // TVX_CLIENT_LICENSE_H
