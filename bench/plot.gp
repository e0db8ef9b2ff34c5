# Pass time against the log's size, from bench/results/pass_time.csv.
set terminal pngcairo size 1000,640 noenhanced font ",10"
set output 'bench/results/pass_time.png'
set datafile separator ','
set datafile missing 'NaN'
set key top left
set logscale xy
set grid
set format x '%.0s%c'
set xlabel 'log rows generated (N)'
set ylabel 'pass time (s)'
set title 'Pass time against N (medians; solid: unix socket, dashed: TCP)'
set xrange [7000:1400000]
f = 'bench/results/pass_time.csv'
plot f using 1:2  skip 1 with linespoints lw 2 pt 7 lc rgb '#c0392b' title 'tool, first pass', \
     f using 1:3  skip 1 with linespoints lw 2 pt 7 lc rgb '#2471a3' title 'per-row floor, first pass', \
     f using 1:4  skip 1 with linespoints lw 2 pt 7 lc rgb '#229954' title 'set-based UPDATE', \
     f using 1:5  skip 1 with linespoints lw 2 pt 5 lc rgb '#e67e22' title 'tool, steady pass', \
     f using 1:6  skip 1 with linespoints lw 2 pt 5 lc rgb '#7d3c98' title 'per-row floor, steady pass', \
     f using 1:7  skip 1 with linespoints lw 1 dt 2 pt 6 lc rgb '#c0392b' notitle, \
     f using 1:8  skip 1 with linespoints lw 1 dt 2 pt 6 lc rgb '#2471a3' notitle, \
     f using 1:9  skip 1 with linespoints lw 1 dt 2 pt 6 lc rgb '#229954' notitle, \
     f using 1:10 skip 1 with linespoints lw 1 dt 2 pt 4 lc rgb '#e67e22' notitle, \
     f using 1:11 skip 1 with linespoints lw 1 dt 2 pt 4 lc rgb '#7d3c98' notitle
