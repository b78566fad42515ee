#!/usr/bin/env python3
"""Runs every check of the example host's scan command, in one process and
in the order below, on the scan example that scan_sample.py wrote into DIR:
the sample, its repair and the manuals' copies (check_sample.py), the
damaged-input table (check_cases.py), the ZIP walk (check_zip_walk.py), ZIP
directories, bases, archives and bzip2 members (check_zip_archives.py), the
step budget, the terminal, interrupts and dead output (check_terminal.py),
the repair command (check_repair_command.py), the usage and the other
commands (check_commands.py), compressed streams and movies
(check_streams.py), what a user can lose (check_losses.py), the damage
told (check_told_damage.py), tar and 7z archives (check_archives.py) and
the work counted (check_cost.py). Each of those runs alone as well.

    check_scan.py HOST LIBRARY DIR
"""
import check_archives
import check_cases
import check_commands
import check_cost
import check_losses
import check_repair_command
import check_sample
import check_streams
import check_terminal
import check_told_damage
import check_zip_archives
import check_zip_walk
from harness import run_checks


def checks(host, library, folder, work):
    for job in (check_sample, check_cases, check_zip_walk, check_zip_archives, check_terminal, check_repair_command,
                check_commands, check_streams, check_losses, check_told_damage, check_archives, check_cost):
        job.checks(host, library, folder, work)


if __name__ == "__main__":
    run_checks(checks, "scan example: every verdict, the repair, the damaged inputs and the limits as expected")
