// SPDX-License-Identifier: MIT
// The program's wide console entry: re-runs the formal system assessment.
#pragma once

// Chooses where `winsat` lives, runs "formal -restart clean" through the command
// interpreter, and returns 0 when the interpreter ran or 1 when it could not be started.
// The arguments and the environment vector are accepted and ignored.
int WinsatRerunMain(int ArgumentCount, char16_t** Arguments, char16_t** Environment);
