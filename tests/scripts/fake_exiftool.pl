# A stand-in for ExifTool in stay-open mode, for tests of the exchange. It takes the same command
# line ("-config", "", "-stay_open", "True", "-@", "-"), reads argument lines from standard input
# and answers each command after "-execute<n>" with "{ready<n>}" on standard output and the
# "-echo4" text on standard error, with "${status}" replaced by 0. The first argument of a command
# may ask for misbehaviour:
#   echo ARGS...        print each further argument on its own output line
#   stderr ARGS...      print each further argument on its own error line
#   hang ARGS...        print each further argument on its own error line, then never answer
#   ready-no-status     print the ready line but no status line
#   status TEXT         put TEXT in place of "${status}"
#   status-unclosed     print the status line without its closing brace
#   prefix-lines        print error lines that begin like the status line but are not one
#   exit-mid-answer     print half an answer and exit with status 3
#   after-ready         print a line after the ready line
#   invalid-utf8        print a line that is not UTF-8
#   ignore-eof          from now on ignore the end of input and "-stay_open False"
#   record FILE         from now on append every argument line received to FILE
#   -j ...              a reading: print the file named by TAMREL_FAKE_ANSWER on standard output
#                       (ending in a line feed, as ExifTool's answers do) and the lines of the file named by TAMREL_FAKE_ERRORS on standard error;
#                       "@FILE@" in the answer stands for the command's last argument
# When TAMREL_FAKE_WRITE_STALLS is set, any other command not listed above is a write that stalls:
# it creates ExifTool's temporary file beside its last argument, "<file>_exiftool_tmp", and never
# answers. When its value is "after-renames", the write first does what ExifTool does at its end:
# the photo becomes "<file>_original" and a new file takes its name; then it never answers. With
# "nothing" it makes no file at all, with "growing" it writes the temporary file a byte every tenth
# of a second for as long as it lives, and with "between-renames" it makes the temporary file with
# the content of the file named by TAMREL_FAKE_NEW_COPY and renames the photo to "<file>_original",
# stopping before its last rename. A stalling write first writes its process group's id to the
# file named by TAMREL_FAKE_GROUP_FILE, when that is set.
use strict;
use warnings;
use IO::Handle;

$| = 1;
binmode(STDOUT);
binmode(STDERR);
my $ignore_eof = 0;
my $record;
my @args;

sub wait_forever { sleep 1000 while 1 }

sub decode_line {
    my $line = shift;
    if ($line =~ s/^#\[CSTR\]//) {
        my %esc = (n => "\n", r => "\r", t => "\t", '"' => '"', '\\' => '\\');
        $line =~ s/\\(.)/exists $esc{$1} ? $esc{$1} : "\\$1"/ge;
    }
    return $line;
}

sub run_command {
    my ($n, $args) = @_;
    my @a = @$args;
    my $echo = '';
    for (my $i = 0; $i < @a; ++$i) {
        if ($a[$i] eq '-echo4') { $echo = $a[$i + 1]; splice(@a, $i, 2); last }
    }
    my $status = '0';
    my $closing = '}';
    my $what = @a ? shift @a : '';
    if ($what eq 'echo') {
        print "$_\n" for @a;
    } elsif ($what eq 'stderr') {
        print STDERR "$_\n" for @a;
    } elsif ($what eq 'hang') {
        print STDERR "$_\n" for @a;
        wait_forever();
    } elsif ($what eq 'ready-no-status') {
        print "{ready$n}\n";
        return;
    } elsif ($what eq 'status') {
        $status = $a[0];
    } elsif ($what eq 'prefix-lines') {
        (my $prefix = $echo) =~ s/\$\{status\}\}$//;
        print STDERR "$prefix\n${prefix}0\n";
    } elsif ($what eq 'status-unclosed') {
        $closing = '';
    } elsif ($what eq 'exit-mid-answer') {
        print "[{\"SourceFile\": \"/p/a.jpg\",\n";
        print STDERR "dying now\n";
        exit 3;
    } elsif ($what eq 'after-ready') {
        print "{ready$n}\nleftover\n";
        (my $text = $echo) =~ s/\$\{status\}\}$/$status$closing/;
        print STDERR "$text\n";
        return;
    } elsif ($what eq 'invalid-utf8') {
        print "ok\n\xff\xfe\n";
    } elsif ($what eq 'ignore-eof') {
        $ignore_eof = 1;
    } elsif ($what eq 'record') {
        $record = $a[0];
    } elsif ($what ne '-j' && $ENV{TAMREL_FAKE_WRITE_STALLS} && $ENV{TAMREL_FAKE_GROUP_FILE}) {
        # Written whole under another name first, so that a reader never sees half of it.
        my $file = $ENV{TAMREL_FAKE_GROUP_FILE};
        open(my $out, '>', "$file.part") or die "cannot create $file.part: $!";
        print $out getpgrp();
        close $out;
        rename("$file.part", $file) or die "cannot rename $file.part: $!";
        local $ENV{TAMREL_FAKE_GROUP_FILE};
        run_command($n, $args);
        return;
    } elsif ($what ne '-j' && ($ENV{TAMREL_FAKE_WRITE_STALLS} // '') eq 'nothing') {
        wait_forever();
    } elsif ($what ne '-j' && ($ENV{TAMREL_FAKE_WRITE_STALLS} // '') eq 'between-renames') {
        my $photo = @a ? $a[-1] : $what;
        open(my $in, '<', $ENV{TAMREL_FAKE_NEW_COPY}) or die "cannot read $ENV{TAMREL_FAKE_NEW_COPY}: $!";
        binmode($in);
        local $/;
        my $copy = <$in>;
        open(my $out, '>', $photo . '_exiftool_tmp') or die "cannot create the temporary file: $!";
        binmode($out);
        print $out $copy;
        close $out;
        rename($photo, $photo . '_original') or die "cannot keep $photo: $!";
        wait_forever();
    } elsif ($what ne '-j' && ($ENV{TAMREL_FAKE_WRITE_STALLS} // '') eq 'growing') {
        my $temporary = (@a ? $a[-1] : $what) . '_exiftool_tmp';
        open(my $out, '>', $temporary) or die "cannot create $temporary: $!";
        $out->autoflush(1);
        while (1) {
            print $out "x";
            select(undef, undef, undef, 0.1);
        }
    } elsif ($what ne '-j' && ($ENV{TAMREL_FAKE_WRITE_STALLS} // '') eq 'after-renames') {
        my $photo = @a ? $a[-1] : $what;
        rename($photo, $photo . '_original') or die "cannot keep $photo: $!";
        open(my $out, '>', $photo) or die "cannot create $photo: $!";
        print $out "a new photo";
        close $out;
        wait_forever();
    } elsif ($what ne '-j' && $ENV{TAMREL_FAKE_WRITE_STALLS}) {
        my $temporary = (@a ? $a[-1] : $what) . '_exiftool_tmp';
        open(my $out, '>', $temporary) or die "cannot create $temporary: $!";
        print $out "half a photo";
        close $out;
        wait_forever();
    } elsif ($what eq '-j') {
        for my $pair ([\*STDOUT, 'TAMREL_FAKE_ANSWER'], [\*STDERR, 'TAMREL_FAKE_ERRORS']) {
            my ($handle, $variable) = @$pair;
            next unless $ENV{$variable};
            open(my $in, '<', $ENV{$variable}) or die "cannot read $ENV{$variable}: $!";
            local $/;
            my $text = <$in>;
            $text .= "\n" if length $text && $text !~ /\n$/;
            $text =~ s/\@FILE\@/$a[-1]/g if @a;
            print {$handle} $text;
        }
    }
    print "{ready$n}\n";
    (my $text = $echo) =~ s/\$\{status\}\}$/$status$closing/;
    print STDERR "$text\n";
}

while (defined(my $line = <STDIN>)) {
    chomp $line;
    if (defined $record) {
        open(my $out, '>>', $record) or die "cannot record: $!";
        print $out "$line\n";
        close $out;
    }
    my $arg = decode_line($line);
    if ($arg =~ /^-execute(\d+)$/) {
        run_command($1, [@args]);
        @args = ();
    } elsif ($arg eq 'False' && @args && $args[-1] eq '-stay_open') {
        pop @args;
        exit 0 unless $ignore_eof;
    } else {
        push @args, $arg;
    }
}
wait_forever() if $ignore_eof;
exit 0;
