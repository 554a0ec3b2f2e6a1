# Draws the buffered-stream workloads by transport:
#   gnuplot -e "data='buffered.dat'; out='buffered.png'" buffered.gp
set terminal pngcairo size 1000,460 enhanced font "DejaVu Sans,10"
set output out
set style fill solid 0.8 border -1
set boxwidth 0.6
set grid ytics lc rgb "#dddddd"
set xtics scale 0 font ",9"
set bmargin 4
unset key
set multiplot layout 1,2 title "Medians of one run; the same bytes on the wire for every transport"
set title "one-way WriteInt32 stream (higher is better)"
set ylabel "million values per second"
set logscale y 10
plot data using 0:2:xtic(1) with boxes lc rgb "#4477aa", \
     data using 0:2:(sprintf("%.2g", $2)) with labels offset 0,0.7
set title "six-field message round trip (lower is better)"
set ylabel "µs per round trip"
unset logscale y
set yrange [0:*]
set offsets 0, 0, graph 0.08, 0
plot data using 0:3:xtic(1) with boxes lc rgb "#cc6677", \
     data using 0:3:(sprintf("%.3g", $3)) with labels offset 0,0.7
unset multiplot
