# Draws the size sweep: gnuplot -e "data='size_sweep.dat'; out='size_sweep.png'" size_sweep.gp
set terminal pngcairo size 900,560 enhanced font "DejaVu Sans,11"
set output out
set title "Write/Read echo over loopback: median time per round trip"
set xlabel "bytes each way"
set ylabel "µs per round trip"
set logscale xy 2
set xtics ("1 B" 1, "8 B" 8, "64 B" 64, "512 B" 512, "4 KiB" 4096, \
           "32 KiB" 32768, "256 KiB" 262144, "1 MiB" 1048576)
set format y "%g"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key top left
plot data using 1:3 with linespoints lw 2 pt 7 ps 0.8 title "raw POSIX, TCP\\_NODELAY", \
     data using 1:4 with linespoints lw 2 pt 5 ps 0.8 title "Boost.Asio, synchronous", \
     data using 1:2 with linespoints lw 2 pt 9 ps 1.0 title "velmor"
