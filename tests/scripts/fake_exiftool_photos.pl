# A stand-in for ExifTool in stay-open mode that reads photos: it answers a reading command ("-j"
# and the fixed arguments, then absolute paths) with one small JPEG item per path, unless a path
# names a file it is told to misbehave on:
#   TAMREL_FAKE_HANG_ON=NAME   a command that holds a file of that name is never answered
#   TAMREL_FAKE_DIE_ON=NAME    a command that holds a file of that name ends the process
#   TAMREL_FAKE_LOG=FILE       each command's file names, separated by blanks, are appended to
#                              FILE as one line before it is answered
use strict;
use warnings;

$| = 1;
binmode(STDOUT);
binmode(STDERR);

sub decode_line {
    my $line = shift;
    if ($line =~ s/^#\[CSTR\]//) {
        my %esc = (n => "\n", r => "\r", t => "\t", '"' => '"', '\\' => '\\');
        $line =~ s/\\(.)/exists $esc{$1} ? $esc{$1} : "\\$1"/ge;
    }
    return $line;
}

sub json_text {
    my $text = shift;
    $text =~ s/(["\\])/\\$1/g;
    $text =~ s/([\x00-\x1f])/sprintf("\\u%04x", ord($1))/ge;
    return "\"$text\"";
}

sub base_name { my $path = shift; $path =~ s{.*/}{}; return $path }

sub run_command {
    my ($n, @args) = @_;
    my $echo = '';
    for (my $i = 0; $i < @args; ++$i) {
        if ($args[$i] eq '-echo4') { $echo = $args[$i + 1]; splice(@args, $i, 2); last }
    }
    my @paths = grep { m{^/} } @args;
    if ($ENV{TAMREL_FAKE_LOG}) {
        open(my $log, '>>', $ENV{TAMREL_FAKE_LOG}) or die "cannot log: $!";
        print $log join(' ', map { base_name($_) } @paths), "\n";
        close $log;
    }
    for my $path (@paths) {
        my $name = base_name($path);
        sleep 1000 while $ENV{TAMREL_FAKE_HANG_ON} && $name eq $ENV{TAMREL_FAKE_HANG_ON};
        if ($ENV{TAMREL_FAKE_DIE_ON} && $name eq $ENV{TAMREL_FAKE_DIE_ON}) {
            print STDERR "dying on $name\n";
            exit 3;
        }
    }
    if (@args && $args[0] eq '-j') {
        my @items = map {
            '{"SourceFile":' . json_text($_) . ',"System:FileSize":"1",'
              . '"System:FileModifyDate":"2024:05:01 10:20:30+02:00","File:FileType":"JPEG"}'
        } @paths;
        print '[' . join(",\n", @items) . "]\n" if @items;
    }
    print "{ready$n}\n";
    (my $text = $echo) =~ s/\$\{status\}\}$/0}/;
    print STDERR "$text\n";
}

my @args;
while (defined(my $line = <STDIN>)) {
    chomp $line;
    my $arg = decode_line($line);
    if ($arg =~ /^-execute(\d+)$/) {
        run_command($1, @args);
        @args = ();
    } elsif ($arg eq 'False' && @args && $args[-1] eq '-stay_open') {
        exit 0;
    } else {
        push @args, $arg;
    }
}
exit 0;
