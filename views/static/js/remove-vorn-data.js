/* Cloud data removal page: the snapshot counts, the typed confirmation,
 * then the removal. */
(function (window, $) {
  'use strict';
  var vl = window.vl;
  var unknown = 'Unknown error occured.  See application log.';

  // Words in lower case, one blank between them (the server compares alike).
  function words(text) {
    return $.trim(String(text || '')).toLowerCase().split(/\s+/).join(' ');
  }

  $(function () {
    var $page = $('#remove-vorn-data-page');
    if (!$page.length) return;
    var route = $page.attr('data-userdata-route');
    var $result = $('#remove-vorn-data-result');
    var $btn = $('#remove-vorn-data');
    var $typed = $('#removal-confirmation');
    var phrase = null;  // the words to type, once the counts are in

    function fail(xhr) {
      var err = vl.errorOf(xhr);
      $result.empty();
      if (err !== null) $result.append(vl.badge('danger', 'Failed'), $('<span class="ml-2"></span>').text(err));
      else $result.append(vl.badge('danger', 'Error'), $('<span class="ml-2"></span>').text(unknown));
    }

    function matches() { return phrase !== null && words($typed.val()) === words(phrase); }

    $('#removal-loading').show();
    $.ajax({ url: route, method: 'GET', dataType: 'text' })
      .done(function (answer) {
        if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
        var data = null;
        try { data = JSON.parse(answer); } catch (e) { data = null; }
        $('#removal-loading').hide();
        if (!data || typeof data !== 'object' || typeof data.confirmation !== 'string') {
          $result.empty().append(vl.badge('danger', 'Error'), $('<span class="ml-2"></span>').text(unknown));
          return;
        }
        $('#ad-group-count').text(String(data.adGroupCount));
        $('#vorn-group-count').text(String(data.vornGroupCount));
        $('#ad-user-count').text(String(data.adUserCount));
        $('#vorn-user-count').text(String(data.vornUserCount));
        phrase = data.confirmation;
        $('#removal-phrase').text(phrase);
        $typed.prop('disabled', false);
      })
      .fail(function (xhr) { $('#removal-loading').hide(); fail(xhr); });

    // The button waits for the exact words; the server checks them again.
    $typed.on('input', function () { $btn.prop('disabled', !matches()); });

    $btn.on('click', function () {
      if (!matches()) return;
      $btn.prop('disabled', true);
      $.ajax({ url: route, method: 'POST', dataType: 'text', data: { confirmation: $typed.val() } })
        .done(function (answer) {
          if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
          var body = {};
          try { body = JSON.parse(answer) || {}; } catch (e) { /* no redirect */ }
          $result.empty().append(vl.badge('success', 'Success'));
          if (typeof body.redirect === 'string' && body.redirect.charAt(0) === '/' && body.redirect.charAt(1) !== '/') {
            $result.append($('<span class="ml-2"></span>').text('Redirecting to ' + body.redirect));
            setTimeout(function () { window.location.assign(body.redirect); }, 1000);
          }
        })
        .fail(function (xhr) { fail(xhr); $btn.prop('disabled', !matches()); });
    });
  });
}(window, jQuery));
