# SPDX-License-Identifier: GPL-3.0-or-later
# fish completion for quillmere, the wizard.

complete -c quillmere -f
complete -c quillmere -s v -l verbose -d "Log every request on the error output"
complete -c quillmere -l version -d "Show the version and exit"
complete -c quillmere -s h -l help -d "Show the help and exit"
