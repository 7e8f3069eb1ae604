# defmill_through HEADER OUTPUT COMMAND [ARGUMENT...]: converts HEADER into
# OUTPUT after COMMAND, a filter from standard input to standard output,
# with every message naming the header by its file name: the filtered copy
# has that name, in a directory of its own that is removed afterwards.
defmill_through() (
    header=$1 output=$2
    shift 2
    case $output in /*) ;; *) output=$PWD/$output ;; esac
    dir=$(mktemp -d) || exit
    trap 'rm -rf -- "$dir"' EXIT
    name=${header##*/}
    "$@" < "$header" > "$dir/$name" && cd -- "$dir" && defmill "$name" "$output"
)

# The filter for the warnings' remedies, all in one: continued lines
# joined, tabs made blanks, "# define" and "#define<TAB>" made "#define ".
c_defines() {
    sed -e :a -e '/\\$/N; s/\\\n//; ta' | expand -t1 | sed 's/^ *# *define /#define /'
}
