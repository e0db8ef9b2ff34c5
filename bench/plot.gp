# Pass times from bench/results: against the log's size (pass_time.csv, no
# delay) and against the one-way delay (delay_time.csv, TCP through the
# delay proxy). One line per column; the column headers name them.
#   gnuplot -e "dir='bench/results'" bench/plot.gp   (the default folder)
if (!exists('dir')) dir = 'bench/results'
set terminal pngcairo size 1100,680 noenhanced font ",10"
set datafile separator ','
set datafile missing 'NaN'
set key outside right top
set grid
set logscale y
set ylabel 'pass time (s, median)'

f = dir . '/pass_time.csv'
stats f skip 1 nooutput
set output dir . '/pass_time.png'
set logscale x
set format x '%.0s%c'
set xlabel 'log rows generated (N)'
set title 'Pass time against N (no delay)'
plot for [i=2:STATS_columns] f using 1:i with linespoints lw 2 title columnheader(i)

g = dir . '/delay_time.csv'
if (system('test -s ' . g . ' && echo y') eq "y") {
  stats g skip 1 nooutput
  set output dir . '/delay_time.png'
  unset logscale x
  set format x '%g'
  set xlabel 'one-way delay (ms), TCP through bench/delay_proxy'
  set title 'Pass time against the distance to the server'
  plot for [i=2:STATS_columns] g using 1:i with linespoints lw 2 title columnheader(i)
}
