// The process's own scheduling priority, and the one priority of the
// programs that vouch for energy on either outlet (the power path).
#pragma once

namespace platform {

// Sets the niceness of the calling process (negative raises its priority).
// False when the system refuses (not permitted, out of range).
bool SetOwnNiceness(int niceness);

// The power path's priority, set here for every program that vouches for
// energy (Marlet's two processes, Halvard, Scrivet, Pellion and its CCS
// guard, Corvane's session): a program held off the processor by ordinary
// work would have to end the charge it vouches for. The bus's own process
// (Corvane's CAN process, whose frames keep their period only ahead of the
// rest) runs higher still.
inline constexpr int kPowerPathNiceness = -10;
inline constexpr int kPowerBusNiceness = -20;
enum class PowerPathRole { Program, Bus };

// Takes the power path's priority for the calling process: its niceness
// and, where the scheduler shares the processors between sessions first
// (autogroup) and the session is the process's own (it leads it, or it was
// started detached: its launcher made the session and ended, and no other
// program's process is in it), its session's weight too. False when the
// system refuses.
//
// It also arms the test hook of the power path's fault tables: with
// STATION_TEST_SPIN=1 in the environment, the signal TestSpinSignal() makes
// the process spin on the processor without another step (its id, its
// stamps, its place in the map unchanged), the hang that only the time it
// ran tells from a starved program; after 10 s of it the process stops
// itself (SIGSTOP), as the tests hold it once its reactions are judged.
// Nothing arms it otherwise.
bool EnterPowerPath(PowerPathRole role = PowerPathRole::Program);
// SIGRTMIN + 4 ("kill -s RTMIN+4 PID").
int TestSpinSignal();
// In a child about to run another program: the niceness the process had
// before it entered the power path and, where the power path raised its
// session's autogroup, a session of its own (an autogroup of the ordinary
// weight), so that the commands a power-path program runs (Halvard starts
// the board's other programs, Corvane sets up can1) do not take its
// priority with them. A child that leads a process group cannot start a
// session: it calls this before it makes one.
void LeavePowerPath();
// Whether LeavePowerPath gives a child of the calling process a session of
// its own (its parent then leaves the child's process group to it).
bool LeavesSession();

}  // namespace platform
