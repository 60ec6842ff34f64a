# What the sanitizers' build and the boards' build (armel, under qemu-arm)
# run of the costly tests: the one place that chooses it.
#
# The native build runs every test in full: the real-time simulations
# (label "serial": programs that keep pace with each other, reactions timed
# against the power path's bounds) with every row of the fault tables, and
# the tables of kills, cuts and floods that run beside the other tests. The
# other two builds look for faults of their own build, not of the station's
# timing: a memory error or undefined behaviour under the sanitizers; under
# the emulator the boards' code generation and the emulator's own ways (a
# process's start time as its /proc tells it, a thread in a forked child).
# For those it is enough that each program's real paths run in real
# processes: they run every test that is not costly, and of the costly ones
# the sample below, each of which runs a whole path of the station. A fault
# of the build's own fails several of them: the emulator's start time
# (f794995) failed every real-time test of a power path, and the sample
# holds six.
#
# Every other costly test is disabled in those builds: ctest lists it as
# "Disabled".

# The real-time simulations both builds run.
set(station_sample_realtime
  sim.two_boards              # both boards' programs, a set-point across the link
  sim.link_loss               # the link's lease: the line cut, the set-point withdrawn
  sim.ccs_charge              # a whole DIN charge on two boards, the vehicle on the kernel's TCP
  sim.pellion_bank            # the modules addressed, driven and addressed again
  sim.corvane_ev              # a CHAdeMO charge of each protocol, its capture checked
  sim.corvane_hangs           # each program of the CHAdeMO power path hung: the one verdict
  sim.firmware_push_loader    # the CCS board's firmware pushed through its loader
  system.bastide_stalls       # the alarm manager's lock and trap sender stalled
)
# The tables and floods that are not real-time ones, but costly (each row
# starts programs of its own), and the system tests of the central-system
# links (each a station and a central system for a minute or more), by
# their names: a row or a case added to one of them is costly too.
set(station_costly_names
  "^ocppj[.]faults_" "^ocppj[.]txn_fullcopy$" "^system[.]quillon_(load|table)_"
  "^system[.]bastide_(drops|ring)$"
  "^ocppj[.](txn|link|maint)_" "^system[.]quillon_server_"
)
# Of those, under the sanitizers: the connections' places, holds and
# hand-overs, where a memory fault would hide (no memory peak: the
# sanitizers' shadow memory is not the program's), and the alarm queues'
# memory handling. The record tables prove an order of writes that the
# unit tests run under the sanitizers too.
#
# The hostile clients' burst there is the one of 64 clients, as many as the
# places: every place taken and handed over at once, the paths a memory
# fault would hide in. Bursts past the places leave clients in the
# back-log, and a place is given to them from a client that has not begun
# a real request 5 s after its admission: those 5 s hold the server's own
# work for the client too (its TLS handshake, its turn in the loop), and
# the sanitized server, several times slower and sharing its processors
# with a busy machine, spent them on its own and answered whole requests
# of the burst with 408. What such a row measures there is the build's
# pace, not a fault of it. The native build runs them all; the admission
# rule under the sanitizers is the partial heads' row (heads10). For the
# same reason the rows whose 64 hostile clients speak TLS throughout
# (hello: handshakes that trickle; noread: answers never read) are left to
# the native build: the sanitized server's handshakes for them held the
# real calls past their bounds on a busy machine. The memory the unread
# answers hold comes from the budget the bodies row fills, which runs here.
#
# Of the OCPP links' tests: what the central system sends that a parser
# reads (every command, values of every wrong kind, the SOAP server's
# hostile requests), TLS on both links, the connection torn down and made
# again (a link that flaps under a charge), and the record read back after
# kills and written to a failing store.
set(station_sample_sanitize
  system.quillon_load_burst system.quillon_load_flood system.quillon_load_large
  system.quillon_load_hung
  system.quillon_table_heads10 system.quillon_table_burst64 system.quillon_table_bodies
  system.bastide_drops system.bastide_ring
  ocppj.link_wss ocppj.link_badvalues ocppj.link_commands ocppj.txn_flap ocppj.txn_kills
  ocppj.txn_rostore ocppj.maint_diag-ftp
  system.quillon_server_hostile system.quillon_server_https
)
# Under qemu-arm: the burst, the 32-bit build's check of the SOAP server
# (the rest time themselves against programs the emulator slows tenfold);
# of the OCPP links, a charge over TLS, its record read back by a
# restarted program (the 32-bit layout of what it stored), a firmware
# download, and the SOAP server's plain requests.
set(station_sample_armel
  system.quillon_load_burst
  ocppj.link_wss ocppj.link_charge ocppj.txn_restart ocppj.maint_firmware
  system.quillon_server_http
)

set(station_sample ${station_sample_realtime})
if(CMAKE_CROSSCOMPILING)
  list(APPEND station_sample ${station_sample_armel})
elseif(STATION_SANITIZE)
  list(APPEND station_sample ${station_sample_sanitize})
endif()

# Disables the costly tests of the folder it runs in that the build does not
# run. station_add_script_test has it run once at the end of each folder
# that adds a test, after the folder has set its tests' labels.
function(station_sample_folder)
  if(NOT STATION_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
    return()
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} LABELS labels)
    set(costly OFF)
    if("serial" IN_LIST labels)
      set(costly ON)
    endif()
    foreach(name ${station_costly_names})
      if(test MATCHES "${name}")
        set(costly ON)
      endif()
    endforeach()
    if(costly AND NOT test IN_LIST station_sample)
      set_tests_properties(${test} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

# At the end of the configuration: a name in the samples that is no test is
# a sample gone stale.
function(station_sample_check)
  set(folders ${CMAKE_SOURCE_DIR})
  set(tests_seen "")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(tests DIRECTORY ${folder} PROPERTY TESTS)
    list(APPEND tests_seen ${tests})
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
  foreach(test ${station_sample_realtime} ${station_sample_sanitize} ${station_sample_armel})
    if(NOT test IN_LIST tests_seen)
      message(FATAL_ERROR "tests/sample.cmake names ${test}, which is no test")
    endif()
  endforeach()
endfunction()
