# SPDX-License-Identifier: GPL-3.0-or-later
# fish completion for quillmere-backup.

complete -c quillmere-backup -f
complete -c quillmere-backup -s u -l user -x -d "The account's address"
complete -c quillmere-backup -s s -l server -x -d "The ActiveSync URL"
complete -c quillmere-backup -l password-file -r -F -d "Read the password from FILE"
complete -c quillmere-backup -l password-keyring -d "Read the password from the secret store"
complete -c quillmere-backup -l device-code -d "Microsoft: sign in with a code on another device"
complete -c quillmere-backup -l remember -d "Keep the refresh token in the secret store"
complete -c quillmere-backup -l classes -x -d "Only these item classes" \
    -a "(__fish_complete_list , 'printf \"%s\n\" mail contacts calendar tasks')"
complete -c quillmere-backup -s f -l folder -x -d "Only this folder (path or name)"
complete -c quillmere-backup -l folder-id -x -d "Only the folder with this server id"
complete -c quillmere-backup -l list-folders -d "Print the folders and exit"
complete -c quillmere-backup -l restart -d "Download everything again into the backup"
complete -c quillmere-backup -l reorganize -d "Move an older backup's mailboxes into the tree"
complete -c quillmere-backup -l config -r -F -d "Read the accounts from FILE"
complete -c quillmere-backup -l all -d "Back up every account of the configuration file"
complete -c quillmere-backup -l shard -x -d "Only the accounts of share I of N (I/N)"
complete -c quillmere-backup -l json -d "Print a JSON summary"
complete -c quillmere-backup -s q -l quiet -d "Print errors only"
complete -c quillmere-backup -l jobs -x -d "At most N requests at once (1 to 64)"
complete -c quillmere-backup -l protocol -x -a "16.1 16.0 14.1 14.0" -d "ActiveSync version"
complete -c quillmere-backup -s v -l verbose -d "Log every request and the device policy"
complete -c quillmere-backup -l help -d "Show the help and exit"
complete -c quillmere-backup -l version -d "Show the version and exit"
# The destination: a directory.
complete -c quillmere-backup -n "not string match -q -- '-*' (commandline -ct)" \
    -a "(__fish_complete_directories (commandline -ct))"
